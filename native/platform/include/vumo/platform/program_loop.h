// The main queue of a program (installer, share extension): the program's own event loop on
// its initial thread, with delayed work items, dispatch groups and the "system queues" on
// which framework completions arrive.
//
// The loop keeps either real time or virtual time. With virtual time, whenever nothing is
// ready and no background work is in flight, the clock jumps to the next due timer, so a
// 25-second watchdog costs nothing in a test and runs in the same order as it would live.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vumo::platform {

// A block of work that can be cancelled before it runs (a dispatch work item).
class WorkItem {
 public:
  explicit WorkItem(std::function<void()> block) : block_(std::move(block)) {}
  void perform() {
    if (!cancelled_.load()) block_();
  }
  void cancel() { cancelled_.store(true); }
  bool isCancelled() const { return cancelled_.load(); }

 private:
  std::function<void()> block_;
  std::atomic<bool> cancelled_{false};
};

class EventLoop {
 public:
  enum class Clock { kReal, kVirtual };

  explicit EventLoop(Clock clock = Clock::kVirtual);
  ~EventLoop();  // waits for background work still running
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The program's main queue. Its clock is virtual unless the simulation says otherwise.
  static EventLoop& main();

  Clock clock() const { return clock_; }
  // Seconds since the loop was made, on its clock.
  double now() const;

  // Main-queue work; callable from any thread.
  void async(std::function<void()> task);
  void asyncAfter(double delaySeconds, std::function<void()> task);
  void asyncAfter(double delaySeconds, std::shared_ptr<WorkItem> item);

  // Work on a queue of the system's choosing (a worker of the global queue's pool), now or
  // after a delay; counted as in flight until it returns, so virtual time waits for it. When no
  // thread can be had for it at all, it runs on this loop's own queue instead, in turn.
  void runInBackground(std::function<void()> task, double delaySeconds = 0);

  // Runs main-queue work on the calling thread until nothing is left: no ready task, no timer,
  // no background work in flight.
  void run();
  // The same, until `done` answers true; from then on the loop goes on while work is left, but
  // only for `graceSeconds` more, so that work that never returns cannot hold the program for
  // ever once its purpose is served: timers due later on the loop's clock are dropped, and
  // background work in flight is waited for that long in real time (on the virtual clock it
  // holds time still, and is then let go so that the timers within the grace still run).
  // `done` is asked with the loop locked, whenever the loop wakes: it must only read a flag,
  // and whoever sets that flag posts main-queue work to wake the loop.
  void run(const std::function<bool()>& done, double graceSeconds);

 private:
  struct Timer {
    bool background;
    std::function<void()> task;
    std::shared_ptr<WorkItem> item;  // a cancelled item is no work left to wait for
  };
  double nowLocked() const;
  void startBackgroundLocked(std::function<void()> task);
  void schedule(double delaySeconds, bool background, std::function<void()> task,
                std::shared_ptr<WorkItem> item = nullptr);

  const Clock clock_;
  const std::chrono::steady_clock::time_point start_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> ready_;
  std::multimap<std::pair<double, uint64_t>, Timer> timers_;
  uint64_t sequence_ = 0;
  double virtualNow_ = 0;
  int inFlight_ = 0;  // background work handed to the pool and not yet returned
};

// A dispatch group: counts entered work; notifications run once the count is back to zero, and
// waiters learn when it is.
class DispatchGroup {
 public:
  void enter();
  void leave();
  // Runs `task` on `queue` when the group is empty (at once when it already is).
  void notify(EventLoop& queue, std::function<void()> task);
  // Blocks until the group is empty or `timeout` has passed; true when it is empty.
  bool wait(std::chrono::duration<double> timeout);

 private:
  std::mutex mutex_;
  std::condition_variable empty_;
  long count_ = 0;
  std::vector<std::pair<EventLoop*, std::function<void()>>> waiting_;
};

}  // namespace vumo::platform
