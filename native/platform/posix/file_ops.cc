#include "vumo/platform/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vumo/platform/file_io.h"
#include "vumo/platform/os_error.h"
#include "vumo/platform/unique_fd.h"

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

std::optional<FileError> createPrivateDirectory(const std::string& path) {
  // mkdir never follows a link at the path; whatever stands there afterwards is checked through
  // a descriptor that did not follow one either.
  bool created = ::mkdir(path.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) return fileErrorFromErrno(errno);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fileErrorFromErrno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fileErrorFromErrno(errno);
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fileErrorFromErrno(EPERM);
  }
  // The umask may have taken bits from a new folder; an old one may be readable by others.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return fileErrorFromErrno(errno);
  }
  return std::nullopt;
}

bool itemExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace vumo::platform
