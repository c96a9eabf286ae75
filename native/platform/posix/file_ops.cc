#include "vumo/platform/file_ops.h"

#include <string.h>
#include <sys/stat.h>

#include "vumo/platform/file_io.h"

namespace vumo::platform {

FileError fileErrorFromErrno(int code) {
  char buffer[256];
  const char* reason = ::strerror_r(code, buffer, sizeof buffer);
  return FileError{code, std::string("The operation couldn’t be completed. ") + reason};
}

std::optional<FileError> fileErrorFrom(const ErrorRef& error) {
  if (!error) return std::nullopt;
  return FileError{static_cast<int>(error->code), error->localizedDescription()};
}

std::optional<FileError> createDirectories(const std::string& path) {
  if (int error = createDirectories(path, 0755)) return fileErrorFromErrno(error);
  return std::nullopt;
}

bool itemExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace vumo::platform
