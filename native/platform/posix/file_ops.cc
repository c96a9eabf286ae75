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

std::optional<FileError> copyRegular(const std::string& source, const std::string& destination,
                                     mode_t mode) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.fd < 0) return errorFrom(errno);
  Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                mode & 07777));
  if (out.fd < 0) return errorFrom(errno);
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorFrom(errno);
    }
    if (n == 0) break;
    if (!writeAll(out.fd, std::string_view(buffer.data(), static_cast<size_t>(n)))) {
      return errorFrom(errno);
    }
  }
  if (::close(out.fd) != 0) {
    out.fd = -1;
    return errorFrom(errno);
  }
  out.fd = -1;
  return std::nullopt;
}

std::optional<FileError> copyTree(const std::string& source, const std::string& destination) {
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) return errorFrom(errno);
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(source.c_str(), target.data(), target.size());
    if (n < 0) return errorFrom(errno);
    target.resize(static_cast<size_t>(n));
    if (::symlink(target.c_str(), destination.c_str()) != 0) return errorFrom(errno);
    return std::nullopt;
  }
  if (S_ISREG(st.st_mode)) return copyRegular(source, destination, st.st_mode);
  if (!S_ISDIR(st.st_mode)) return errorFrom(ENOTSUP);
  if (::mkdir(destination.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) return errorFrom(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(source.c_str()), ::closedir);
  if (!dir) return errorFrom(errno);
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (auto failed = copyTree(source + "/" + entry->d_name, destination + "/" + entry->d_name)) {
      return failed;
    }
  }
  return std::nullopt;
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

std::optional<FileError> copyItem(const std::string& source, const std::string& destination) {
  if (itemExists(destination)) return errorFrom(EEXIST);
  return copyTree(source, destination);
}

std::optional<FileError> writeFileAtomically(const std::string& path, std::string_view bytes) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string temp = dir + "/.vumo-write-XXXXXX";
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.fd < 0) return errorFrom(errno);
  auto discard = [&](int err) {
    ::unlink(temp.c_str());
    return errorFrom(err);
  };
  if (::fchmod(fd.fd, 0644) != 0) return discard(errno);
  if (!writeAll(fd.fd, bytes)) return discard(errno);
  if (::fsync(fd.fd) != 0) return discard(errno);
  int closed = ::close(fd.fd);
  fd.fd = -1;
  if (closed != 0) return discard(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return discard(errno);
  return std::nullopt;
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
