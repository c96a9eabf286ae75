// The display text of an operating-system error number.
#pragma once

#include <string.h>

#include <string>

namespace vumo::platform {

// The system's description of the error number ("No such file or directory").
inline std::string osErrorDescription(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return text ? text : "Unknown error";
}

// "<system description> (os error N)".
inline std::string osErrorDisplay(int errnum) {
  return osErrorDescription(errnum) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace vumo::platform
