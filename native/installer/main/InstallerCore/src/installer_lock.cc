#include "vumo/installer/installer_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <optional>

#include "vumo/installer/text_characters.h"
#include "vumo/platform/item_dates.h"
#include "vumo/platform/unique_fd.h"

namespace vumo::installer {

namespace {

struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identityAt(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

// White space and line ends at both ends, as the owner pid may be written by hand or by a tool
// that adds a line end.
std::string trimmed(const std::string& text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t begin = 0, end = text.size();
  while (begin < end && space(text[begin])) ++begin;
  while (end > begin && space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::optional<int32_t> parseInt32(const std::string& text) {
  size_t offset = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (offset == text.size()) return std::nullopt;
  for (size_t i = offset; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  int32_t value = 0;
  auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The lock lives in a folder anyone can write to: only a regular file at the path itself is
// read, so a planted pipe or device cannot stall the installer (anything else counts as
// unreadable and is judged by its age).
std::optional<std::string> readWholeFile(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace

std::unique_ptr<InstallerLock> InstallerLock::acquire(const std::string& path, double staleAfter,
                                                      Clock::time_point now) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      writeOwnerPid(fd);
      return std::unique_ptr<InstallerLock>(new InstallerLock(path, fd));
    }
    if (errno != EEXIST) return nullptr;
    if (attempt == 1) return nullptr;
    // The file judged stale must still be the one deleted: another installer may have taken it
    // over and created its own lock between our test and our deletion.
    std::optional<FileIdentity> judged = identityAt(path);
    if (!judged || !isStale(path, staleAfter, now)) return nullptr;
    if (identityAt(path) != judged) return nullptr;
    ::unlink(path.c_str());
  }
  return nullptr;
}

InstallerLock::InstallerLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {
  struct stat st;
  if (::fstat(fd_, &st) == 0) {
    device_ = static_cast<int32_t>(st.st_dev);
    inode_ = static_cast<uint64_t>(st.st_ino);
  }
}

void InstallerLock::writeOwnerPid(int fd) {
  const std::string text = std::to_string(::getpid());
  // A short or failed write leaves a lock that other installers judge by its age.
  [[maybe_unused]] ssize_t written = ::write(fd, text.data(), text.size());
}

bool InstallerLock::isStale(const std::string& path, double staleAfter, Clock::time_point now) {
  // The item's own attributes: a symbolic link at the path is not followed.
  const std::optional<Clock::time_point> modified = platform::itemModificationDateNoFollow(path);
  if (!modified) return false;

  if (std::optional<std::string> content = readWholeFile(path); content && isUtf8(*content)) {
    if (std::optional<int32_t> pid = parseInt32(trimmed(*content)); pid && *pid > 0) {
      return !isProcessAlive(*pid);
    }
  }
  const double age = std::chrono::duration<double>(now - *modified).count();
  return age > staleAfter;
}

bool InstallerLock::isProcessAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

void InstallerLock::release() {
  if (released_) return;
  released_ = true;
  bool sameFile = false;
  if (device_ != 0 && inode_ != 0) {
    struct stat st;
    sameFile = ::lstat(path_.c_str(), &st) == 0 && static_cast<int32_t>(st.st_dev) == device_ &&
               static_cast<uint64_t>(st.st_ino) == inode_;
  }
  ::close(fd_);
  if (sameFile) ::unlink(path_.c_str());
}

}  // namespace vumo::installer
