// The history owner lock: an exclusive, non-blocking advisory lock on a lock file, held by an
// open descriptor until released.
#pragma once

#include <string>
#include <variant>

#include "io_error.h"

namespace vumo_file_access_permissions::owner_lock {

class HistoryOwnerLock {
 public:
  explicit HistoryOwnerLock(int fd) : fd_(fd) {}
  HistoryOwnerLock(HistoryOwnerLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  HistoryOwnerLock& operator=(HistoryOwnerLock&&) = delete;
  HistoryOwnerLock(const HistoryOwnerLock&) = delete;
  ~HistoryOwnerLock() { release(); }

  // Closes the descriptor once; later calls do nothing.
  void release();
  int descriptor() const { return fd_; }

 private:
  int fd_;
};

struct LockHeldElsewhere {};
struct LockFailure {
  std::string message;
};

using LockOutcome = std::variant<HistoryOwnerLock, LockHeldElsewhere, LockFailure>;

LockOutcome try_lock_history_owner(const std::string& lockPath);

}  // namespace vumo_file_access_permissions::owner_lock
