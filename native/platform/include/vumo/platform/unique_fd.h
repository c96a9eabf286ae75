// An open file descriptor, closed when its owner goes out of scope, on every path.
#pragma once

#include <unistd.h>

#include <cerrno>

namespace vumo::platform {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const { return fd_; }
  // Gives up ownership: the caller closes the descriptor.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the close's error (0 when it succeeded).
  int close() { return ::close(release()) == 0 ? 0 : errno; }

 private:
  int fd_;
};

}  // namespace vumo::platform
