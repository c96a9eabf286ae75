// Runs work on another thread while this (main) thread serves the main queue, as the host's
// event loop does.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "vumo/platform/dispatch.h"

namespace vumo::screen_capture::testing {

inline void runWhileServingMainQueue(const std::function<void()>& work) {
  std::mutex mutex;
  std::condition_variable wake;
  bool woken = false;
  bool done = false;
  int token = platform::MainQueue::bind([&] {
    std::lock_guard<std::mutex> lock(mutex);
    woken = true;
    wake.notify_all();
  });
  std::thread worker([&] {
    work();
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    wake.notify_all();
  });
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait(lock, [&] { return woken || done; });
      if (done && !woken) break;
      woken = false;
    }
    platform::MainQueue::drain();
  }
  worker.join();
  platform::MainQueue::unbind(token);
}

}  // namespace vumo::screen_capture::testing
