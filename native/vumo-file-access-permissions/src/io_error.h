// An I/O failure of this addon: its kind decides the JavaScript `code`, its display text ends the
// message.
#pragma once

#include <string>

namespace vumo_file_access_permissions {

struct IoError {
  enum class Kind { NotFound, PermissionDenied, Other };

  Kind kind = Kind::Other;
  int osCode = 0;  // 0 when the error did not come from the operating system
  std::string text;

  static IoError fromErrno(int errnum);
  static IoError other(std::string text);
  // A path holding a NUL byte, which the system calls would cut short: refused, never opened.
  static IoError nulInPath() { return other("path contains a NUL byte"); }

  // The system's description and " (os error N)" for OS errors, the text otherwise.
  std::string display() const;
  // "ENOENT", "EACCES", or empty for every other failure.
  std::string code() const;
};

}  // namespace vumo_file_access_permissions
