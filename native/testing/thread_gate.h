// Holding work on its thread, and counting the process's threads, for tests of what runs where
// and how many threads it takes.
#pragma once

#include <dirent.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vumo::testing {

// The threads the process runs now.
inline size_t threadCount() {
  size_t count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return count;
}

// Work that holds its thread until the gate opens.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;
  void pass() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  int waitingNow() {
    std::lock_guard lock(mutex);
    return waiting;
  }
};

}  // namespace vumo::testing
