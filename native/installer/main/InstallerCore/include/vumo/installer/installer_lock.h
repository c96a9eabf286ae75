// The single-installer guard: a lock file created exclusively, holding the owner's pid, kept open
// (and advisory-locked) for the whole install and deleted at release while it is still the same
// file. A stale lock is judged and taken over by one rival at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "vumo/installer/installer_identity.h"
#include "vumo/platform/unique_fd.h"

namespace vumo::installer {

// Age after which a lock file without a live owner pid counts as stale.
inline constexpr double installerLockStaleAfter = 300;

class InstallerLock {
 public:
  using Clock = std::chrono::system_clock;

  // A new lock, or nothing when the lock is held by someone else or cannot be created. A stale
  // lock (dead owner, or no valid owner pid and older than `staleAfter` seconds) is taken over
  // once.
  static std::unique_ptr<InstallerLock> acquire(
      const std::string& path = InstallerIdentity::stable().lockPath,
      double staleAfter = installerLockStaleAfter, Clock::time_point now = Clock::now());

  InstallerLock(const InstallerLock&) = delete;
  InstallerLock& operator=(const InstallerLock&) = delete;
  ~InstallerLock() { release(); }

  // Closes the descriptor and deletes the file while it is still this lock's file; any number of
  // calls.
  void release();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  int32_t device() const { return device_; }
  uint64_t inode() const { return inode_; }
  bool released() const { return released_; }

 private:
  InstallerLock(std::string path, int fd);

  static void writeOwnerPid(int fd);
  // Takes the advisory lock on the owner's own file, held until the descriptor is closed.
  static void holdOwnFile(int fd);
  // Deletes the lock file when it is stale; true when it did.
  static bool removeIfStale(const std::string& path, double staleAfter, Clock::time_point now);
  // `file` keeps the regular file judged open and locked.
  static bool isStale(const std::string& path, platform::UniqueFd& file, double staleAfter,
                      Clock::time_point now);
  static bool isProcessAlive(pid_t pid);

  std::string path_;
  int fd_;
  int32_t device_ = 0;
  uint64_t inode_ = 0;
  bool released_ = false;
};

}  // namespace vumo::installer
