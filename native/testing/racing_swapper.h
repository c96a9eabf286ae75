// Another account racing a tree walk: a process that watches a folder and, the moment the walker
// first touches it in a chosen way (unlinks or creates an item in it, opens it or a file in it),
// exchanges that folder for a symbolic link to a folder elsewhere. A walk that resolves its steps
// by path then carries on in the other folder.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace vumo::testing {

class RacingSwapper {
 public:
  // `events` are inotify event bits for items in `folder`. A folder that does not exist yet is
  // watched from the moment the walker makes it (items it made before the watch count as one
  // event). `link` is created, leading to `outside`, on the folder's volume; after the exchange
  // it holds the real folder.
  RacingSwapper(const std::string& folder, uint32_t events, const std::string& link,
                const std::string& outside) {
    int ready[2];
    if (::symlink(outside.c_str(), link.c_str()) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(stop_, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop_[1]);
      ::_exit(race(folder, events, link, ready[1], stop_[0]));
    }
    ::close(ready[1]);
    ::close(stop_[0]);
    stop_[0] = -1;
    char byte = 0;
    ready_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  RacingSwapper(const RacingSwapper&) = delete;
  RacingSwapper& operator=(const RacingSwapper&) = delete;
  ~RacingSwapper() { finish(); }

  // Whether the swapper is watching; a walk started after this is raced.
  bool ready() const { return ready_; }

  // Ends the race; true when the exchange was made.
  bool swapped() { return finish() == 0; }

 private:
  // The child's part: 0 once the folders were exchanged.
  static int race(const std::string& folder, uint32_t events, const std::string& link, int readyFd,
                  int stopFd) {
    namespace fs = std::filesystem;
    const int inotify = ::inotify_init1(IN_CLOEXEC);
    if (inotify < 0) return 2;
    const std::string parent = fs::path(folder).parent_path().string();
    const std::string name = fs::path(folder).filename().string();
    const bool exists = ::access(folder.c_str(), F_OK) == 0;
    int folderWatch = exists ? ::inotify_add_watch(inotify, folder.c_str(), events) : -1;
    int parentWatch = exists ? -1 : ::inotify_add_watch(inotify, parent.c_str(), IN_CREATE);
    if (folderWatch < 0 && parentWatch < 0) return 2;
    if (::write(readyFd, "r", 1) != 1) return 2;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{inotify, POLLIN, 0}, {stopFd, POLLIN, 0}};
      // Bounded: a walker that never comes leaves the swapper after a minute.
      if (::poll(fds, 2, 60'000) <= 0 || !(fds[0].revents & POLLIN)) return 1;
      const ssize_t n = ::read(inotify, buffer, sizeof buffer);
      if (n <= 0) return 2;
      bool fire = false;
      for (ssize_t at = 0; at < n;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        const char* eventName = buffer + at + sizeof event;
        at += static_cast<ssize_t>(sizeof event + event.len);
        if (event.wd == folderWatch) fire = true;
        if (event.wd == parentWatch && folderWatch < 0 && event.len > 0 && name == eventName) {
          folderWatch = ::inotify_add_watch(inotify, folder.c_str(), events);
          // The walker may have been quicker than the watch.
          std::error_code ec;
          if ((events & IN_CREATE) && !fs::is_empty(folder, ec) && !ec) fire = true;
        }
      }
      if (fire) {
        return ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0
                   ? 0
                   : 3;
      }
    }
  }

  int finish() {
    if (stop_[1] >= 0) {
      ::close(stop_[1]);
      stop_[1] = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    return exit_;
  }

  pid_t pid_ = -1;
  int stop_[2] = {-1, -1};
  bool ready_ = false;
  int exit_ = -1;
};

}  // namespace vumo::testing
