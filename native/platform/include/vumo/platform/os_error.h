// The display text of an operating-system error number.
#pragma once

#include <string.h>

#include <string>

namespace vumo::platform {

// "<system description> (os error N)".
inline std::string osErrorDisplay(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace vumo::platform
