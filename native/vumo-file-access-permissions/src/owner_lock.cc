/*
 * Takes the history owner lock: the file is opened or created, then flock'ed exclusively without
 * waiting. On success the descriptor becomes a HistoryOwnerLock whose release or destructor closes
 * it, dropping the lock.
 */
#include "owner_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vumo_file_access_permissions::owner_lock {

void HistoryOwnerLock::release() {
  int fd = fd_;
  // fd_ is cleared before closing, so a second release, or the destructor after an explicit
  // release, does nothing.
  fd_ = -1;
  if (fd != -1) close(fd);
}

LockOutcome try_lock_history_owner(const std::string& lockPath) {
  if (lockPath.find('\0') != std::string::npos) {
    return LockFailure{"cannot open history owner lock: " + IoError::nulInPath().display()};
  }
  // Never truncated and never written: the content belongs to the host.
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return LockFailure{"cannot open history owner lock: " + IoError::fromErrno(errno).display()};
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    close(fd);
    // EWOULDBLOCK means another holder has the lock, an expected outcome rather than a failure.
    if (err == EWOULDBLOCK) return LockHeldElsewhere{};
    return LockFailure{"cannot lock history: " + IoError::fromErrno(err).display()};
  }
  return LockOutcome(std::in_place_type<HistoryOwnerLock>, fd);
}

}  // namespace vumo_file_access_permissions::owner_lock
