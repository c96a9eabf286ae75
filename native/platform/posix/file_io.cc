/*
 * Plain-file helpers built on POSIX calls. They open a path only when it is a regular file, read a
 * descriptor up to a byte limit, make chains of folders with an exact mode, and replace a file by
 * writing, syncing and renaming a temporary sibling over it. Each one returns an errno value, with
 * 0 for success. After a successful replacement, the folder is swept for temporary files of the
 * same name shape whose writer process no longer exists.
 */
#include "vumo/platform/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <random>

#include "vumo/platform/path_components.h"
#include "vumo/platform/unique_fd.h"

namespace vumo::platform {
namespace {

constexpr std::string_view kTemporaryMark = ".tmp-";

// The writer's pid when `name` is one of our temporary files: "." + name + ".tmp-" + pid + "-" +
// counter + "-" + random, all three decimal.
std::optional<pid_t> temporaryFileWriter(std::string_view name) {
  // The replacement always puts a '.' before the name, so anything else is not one of its files.
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  uint64_t numbers[3] = {};
  // Numbers are peeled from the end: random, then counter, then pid. For example, ".a.tmp-42-7-9"
  // yields 9, then 7, then 42, which leaves ".a.tmp-" to be checked against the mark.
  for (int i = 2; i >= 0; --i) {
    const size_t separator = name.find_last_not_of("0123456789");
    if (separator == std::string_view::npos || separator + 1 == name.size()) return std::nullopt;
    const std::string_view digits = name.substr(separator + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), numbers[i]);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    name = name.substr(0, separator + 1);
    if (i > 0) {
      if (name.back() != '-') return std::nullopt;
      name.remove_suffix(1);
    }
  }
  // At least one character must stand between the leading '.' and the mark.
  if (name.size() <= kTemporaryMark.size() + 1 ||
      name.substr(name.size() - kTemporaryMark.size()) != kTemporaryMark) {
    return std::nullopt;
  }
  // A pid of 0 would make kill address the caller's own process group rather than one writer.
  if (numbers[0] == 0 || numbers[0] > static_cast<uint64_t>(INT32_MAX)) return std::nullopt;
  return static_cast<pid_t>(numbers[0]);
}

// A killed writer leaves its temporary file behind; the next write to the folder removes the
// regular files of that shape whose writer process is gone (a live one may be writing still).
void removeTemporaryFilesOfGoneWriters(const std::string& dir) {
  UniqueDir listing(::opendir(dir.c_str()));
  if (!listing) return;
  while (dirent* entry = ::readdir(listing.get())) {
    const std::optional<pid_t> writer = temporaryFileWriter(entry->d_name);
    // Signal 0 only checks for the process. Only ESRCH proves the writer gone; EPERM means it
    // lives under another account.
    if (!writer || ::kill(*writer, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    // The check does not follow links, so a link of that name is judged as a link and left in
    // place.
    if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    ::unlinkat(::dirfd(listing.get()), entry->d_name, 0);
  }
}

}  // namespace

std::string userApplicationSupportDirectory(const std::string& homeDirectory) {
  std::string base = homeDirectory;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // A home of "/" or "///" becomes empty, so the result is "/Library/Application Support" rather
  // than a doubled slash.
  if (base == "/") base.clear();
  return base + "/Library/Application Support";
}

int openRegularFile(const std::string& path, UniqueFd& out, FinalLink link) {
  return openRegularFileAt(AT_FDCWD, path, out, link);
}

int openRegularFileAt(int folder, const std::string& name, UniqueFd& out, FinalLink link) {
  // O_NONBLOCK keeps the open of a FIFO from hanging before the type check. It is cleared once the
  // file is known to be regular.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (link == FinalLink::Refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::openat(folder, name.c_str(), flags));
  if (fd.get() < 0) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  // Folders get EISDIR; pipes, devices and other non-regular types get EINVAL.
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return errno;
  out = std::move(fd);
  return 0;
}

int readFileDescriptor(int fd, std::string& out, size_t maxBytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  // The size is only a hint (files under /proc claim 0, a growing file claims too little);
  // reserve no more than the caller allows.
  std::string data;
  if (st.st_size > 0) data.reserve(std::min<size_t>(static_cast<size_t>(st.st_size), maxBytes));
  char buffer[65536];
  for (;;) {
    // One byte past the limit tells a file of exactly maxBytes from a larger one (written so
    // that no limit, however large, wraps around).
    size_t room = maxBytes - data.size();
    // With maxBytes 10 and nothing read yet, 11 bytes are asked for. If all 11 arrive, the check
    // below returns EFBIG.
    size_t want = room < sizeof buffer ? room + 1 : sizeof buffer;
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > maxBytes) return EFBIG;
    data.append(buffer, static_cast<size_t>(n));
  }
  // On any failure `out` keeps its old contents.
  out = std::move(data);
  return 0;
}

int readFile(const std::string& path, std::string& out, size_t maxBytes, FinalLink link) {
  UniqueFd fd;
  if (int error = openRegularFile(path, fd, link)) return error;
  return readFileDescriptor(fd.get(), out, maxBytes);
}

int createDirectories(const std::string& path, uint32_t mode) {
  if (path.empty()) return ENOENT;
  struct stat st {};
  // An existing folder counts as success and keeps its current mode. An existing non-folder gives
  // ENOTDIR.
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  std::string parent = parentDirectory(path);
  // The recursion stops at a path that is its own parent.
  if (parent != path) {
    if (int error = createDirectories(parent, mode)) return error;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Another creator may have made the folder between the stat and the mkdir.
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return errno;
  }
  // mkdir's mode passes through the umask; the caller asked for exactly this one.
  if (::chmod(path.c_str(), mode) != 0) return errno;
  return 0;
}

int replaceFileAtomically(const std::string& path, std::string_view data,
                          std::optional<uint32_t> mode) {
  // The pid tells processes apart, this shared counter tells calls within one process apart, and
  // the random part covers a reused pid.
  static std::atomic<uint64_t> counter{0};
  std::string dir = parentDirectory(path);
  std::string name = lastPathComponent(path);
  std::random_device random;
  std::string temp;
  int fdValue = -1;
  // Only a name clash (EEXIST) earns another try; any other open error returns at once.
  for (int attempt = 0; attempt < 16 && fdValue < 0; ++attempt) {
    temp = dir + "/." + name + ".tmp-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter++) + "-" + std::to_string(random());
    fdValue = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                     mode ? *mode : 0666);
    if (fdValue < 0 && errno != EEXIST) return errno;
  }
  if (fdValue < 0) return EEXIST;
  UniqueFd fd(fdValue);
  // Every failure after creation removes the temporary, so `path` is left as it was.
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
  // The data reaches the disk before the rename makes it visible under `path`.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (int error = fd.close()) return fail(error);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  removeTemporaryFilesOfGoneWriters(dir);
  return 0;
}

int setPosixPermissions(const std::string& path, uint32_t mode) {
  return ::chmod(path.c_str(), mode) == 0 ? 0 : errno;
}

int removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

std::optional<int64_t> volumeAvailableCapacity(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // The result is the blocks free to unprivileged users times the fragment size.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

}  // namespace vumo::platform
