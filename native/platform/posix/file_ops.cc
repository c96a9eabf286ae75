#include "vumo/platform/file_ops.h"

#include <sys/stat.h>

#include "vumo/platform/file_io.h"
#include "vumo/platform/os_error.h"

namespace vumo::platform {

FileError fileErrorFromErrno(int code) {
  return FileError{code, "The operation couldn’t be completed. " + osErrorDescription(code)};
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
