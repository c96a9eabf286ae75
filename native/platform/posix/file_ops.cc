#include "vumo/platform/file_ops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace vumo::platform {
namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

FileError errorFrom(int code) { return FileError{code, fileErrorDescription(code)}; }

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string fileErrorDescription(int code) {
  char buffer[256];
  const char* reason = ::strerror_r(code, buffer, sizeof buffer);
  return std::string("The operation couldn’t be completed. ") + reason;
}

std::optional<FileError> createDirectories(const std::string& path) {
  if (path.empty()) return errorFrom(ENOENT);
  std::string prefix;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = path.find('/', pos + 1);
    prefix = path.substr(0, next);
    pos = next;
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return errorFrom(ENOTDIR);
    }
    return errorFrom(err);
  }
  return std::nullopt;
}

bool itemExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<FileError> fileErrorFrom(const ErrorRef& error) {
  if (!error) return std::nullopt;
  return FileError{static_cast<int>(error->code), error->localizedDescription()};
}

std::optional<FileError> readFile(const std::string& path, std::string& out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return errorFrom(errno);
  out.clear();
  char buffer[1 << 14];
  for (;;) {
    ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorFrom(errno);
    }
    if (n == 0) return std::nullopt;
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace vumo::platform
