/*
 * Builds IoError values from errno or plain text and turns them into message text and the
 * JavaScript code. EPERM and EACCES share one kind, so both report "EACCES".
 */
#include "io_error.h"

#include <errno.h>

#include "vumo/platform/os_error.h"

namespace vumo_file_access_permissions {

IoError IoError::fromErrno(int errnum) {
  IoError error;
  error.osCode = errnum;
  // Any other errno keeps kind Other but still sets osCode, so display shows the system text while
  // code() is empty.
  if (errnum == ENOENT) {
    error.kind = Kind::NotFound;
  } else if (errnum == EPERM || errnum == EACCES) {
    error.kind = Kind::PermissionDenied;
  }
  return error;
}

IoError IoError::other(std::string text) {
  IoError error;
  error.text = std::move(text);
  return error;
}

std::string IoError::display() const {
  return osCode != 0 ? vumo::platform::osErrorDisplay(osCode) : text;
}

std::string IoError::code() const {
  switch (kind) {
    case Kind::NotFound:
      return "ENOENT";
    case Kind::PermissionDenied:
      return "EACCES";
    case Kind::Other:
      return "";
  }
  return "";
}

}  // namespace vumo_file_access_permissions
