#include "vumo/installer/installer_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <optional>
#include <thread>

#include "text_numbers.h"
#include "vumo/installer/text_characters.h"
#include "vumo/platform/file_io.h"
#include "vumo/platform/item_dates.h"
#include "vumo/platform/path_components.h"
#include "vumo/platform/unique_fd.h"

namespace vumo::installer {

namespace {

// A pid with blanks and a line end is a few bytes; anything far larger is no pid.
constexpr size_t kMaxLockFileBytes = 4096;
// How long a new owner waits for a rival that is still judging the fresh file (it finds the
// owner alive and lets go at once).
constexpr auto kOwnerLockPatience = std::chrono::seconds(2);

bool lockExclusivelyNow(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<InstallerLock> InstallerLock::acquire(const std::string& path, double staleAfter,
                                                      Clock::time_point now) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      writeOwnerPid(fd);
      holdOwnFile(fd);
      return std::unique_ptr<InstallerLock>(new InstallerLock(path, fd));
    }
    if (errno != EEXIST) return nullptr;
    if (attempt == 1) return nullptr;
    if (!removeIfStale(path, staleAfter, now)) return nullptr;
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

void InstallerLock::holdOwnFile(int fd) {
  // A rival may be judging the new file at this moment; it finds the owner alive and lets go.
  // Should it not, the owner's pid alone still keeps the lock.
  const auto deadline = std::chrono::steady_clock::now() + kOwnerLockPatience;
  while (!lockExclusivelyNow(fd) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool InstallerLock::removeIfStale(const std::string& path, double staleAfter,
                                  Clock::time_point now) {
  // Rivals judge and delete a lock one at a time, under a lock on its folder, so that the file
  // deleted is the one judged. Comparing inode numbers is not enough: a lock file created just
  // after a deletion can get the inode just freed.
  platform::UniqueFd folder(::open(platform::parentDirectory(path).c_str(),
                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (folder.get() < 0 || !lockExclusivelyNow(folder.get())) return false;
  // Kept open, and locked, until the deletion.
  platform::UniqueFd file;
  if (!isStale(path, file, staleAfter, now)) return false;
  ::unlink(path.c_str());
  return true;
}

bool InstallerLock::isStale(const std::string& path, platform::UniqueFd& file, double staleAfter,
                            Clock::time_point now) {
  std::optional<Clock::time_point> modified;
  // Only a regular file at the path itself is read: a planted link, pipe or device is judged by
  // its own age.
  if (platform::openRegularFile(path, file, platform::FinalLink::Refuse) == 0) {
    // An owner holds its file's lock for the lock's whole life, whatever the file holds.
    if (!lockExclusivelyNow(file.get())) return false;
    modified = platform::fileModificationDate(file.get());
    if (!modified) return false;
    std::string content;
    if (platform::readFileDescriptor(file.get(), content, kMaxLockFileBytes) == 0 &&
        isUtf8(content)) {
      if (std::optional<int32_t> pid = parseInteger<int32_t>(trimmedWhitespace(content));
          pid && *pid > 0) {
        return !isProcessAlive(*pid);
      }
    }
  } else {
    modified = platform::itemModificationDateNoFollow(path);
    if (!modified) return false;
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
    sameFile = ::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               static_cast<int32_t>(st.st_dev) == device_ &&
               static_cast<uint64_t>(st.st_ino) == inode_;
  }
  ::close(fd_);
  if (sameFile) ::unlink(path_.c_str());
}

}  // namespace vumo::installer
