#include "vumo/platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include "vumo/platform/unique_fd.h"

namespace vumo::platform {
namespace {

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string userApplicationSupportDirectory(const std::string& homeDirectory) {
  std::string base = homeDirectory;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base == "/") base.clear();
  return base + "/Library/Application Support";
}

int readFile(const std::string& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  out = std::move(data);
  return 0;
}

int createDirectories(const std::string& path, uint32_t mode) {
  if (path.empty()) return ENOENT;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  std::string parent = parentOf(path);
  if (parent != path) {
    if (int error = createDirectories(parent, mode)) return error;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return errno;
  }
  // mkdir's mode passes through the umask; the caller asked for exactly this one.
  if (::chmod(path.c_str(), mode) != 0) return errno;
  return 0;
}

int replaceFileAtomically(const std::string& path, std::string_view data,
                          std::optional<uint32_t> mode) {
  static std::atomic<uint64_t> counter{0};
  std::string dir = parentOf(path);
  std::string name = path.substr(path.find_last_of('/') + 1);
  std::random_device random;
  std::string temp;
  int fdValue = -1;
  for (int attempt = 0; attempt < 16 && fdValue < 0; ++attempt) {
    temp = dir + "/." + name + ".tmp-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter++) + "-" + std::to_string(random());
    fdValue = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                     mode ? *mode : 0666);
    if (fdValue < 0 && errno != EEXIST) return errno;
  }
  if (fdValue < 0) return EEXIST;
  UniqueFd fd(fdValue);
  auto fail = [&](int error) {
    ::unlink(temp.c_str());
    return error;
  };
  if (mode && ::fchmod(fd.get(), *mode) != 0) return fail(errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (int error = fd.close()) return fail(error);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return 0;
}

int setPosixPermissions(const std::string& path, uint32_t mode) {
  return ::chmod(path.c_str(), mode) == 0 ? 0 : errno;
}

int removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

std::optional<int64_t> volumeAvailableCapacity(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

}  // namespace vumo::platform
