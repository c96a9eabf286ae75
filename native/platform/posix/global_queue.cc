// The global concurrent queues: one pool of worker threads for the whole process, grown as work
// arrives and no idle worker can take it, up to a fixed limit, beyond which work waits in order.
// Work due later waits in the pool's own timer list, watched by one parked worker at a time.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "vumo/platform/dispatch.h"
#include "vumo/platform/thread_name.h"

namespace vumo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Work handed on from one task to the next (a completion that starts the next load) is usually
// queued within microseconds. A worker with nothing to do looks for it this long before it parks,
// which saves each such hand-off a wake-up: on some machines that costs more than the work.
constexpr std::chrono::microseconds kLookBeforeParking{100};

bool startSystemThread(std::function<void()>& body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::exception&) {
    // No thread for now (std::system_error), or no memory for its start (std::bad_alloc).
    return false;
  }
}

std::mutex starterMutex;
GlobalQueueThreadStarter starter;  // empty: the system's threads

bool startThread(std::function<void()> body) {
  GlobalQueueThreadStarter custom;
  {
    std::lock_guard lock(starterMutex);
    custom = starter;
  }
  if (!custom) return startSystemThread(body);
  try {
    return custom(body);
  } catch (...) {
    return false;
  }
}

class WorkerPool {
 public:
  explicit WorkerPool(size_t limit) : limit_(limit) {}

  bool submit(std::function<void()>& task) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      try {
        queue_.push_back(std::move(task));  // left as it was when this throws
      } catch (const std::bad_alloc&) {
        return false;
      }
      queued_.store(queue_.size(), std::memory_order_relaxed);
      // Queued work goes to the workers about to look, then to parked ones, then to new ones.
      const size_t waiting = queue_.size();
      if (waiting > looking_) {
        wake = parked_ > 0;
        if (waiting > looking_ + parked_ && threads_ < limit_) startWorkerLocked();
        if (threads_ == 0) {
          task = std::move(queue_.back());
          queue_.pop_back();
          queued_.store(queue_.size(), std::memory_order_relaxed);
          return false;
        }
        // Otherwise a worker that is busy now takes it later.
      }
    }
    // Woken outside the lock, so that the worker does not wake only to wait for it.
    if (wake) workAvailable_.notify_one();
    return true;
  }

  bool submitAfter(Clock::duration delay, std::function<void()>& task) {
    bool wakeOne = false;
    bool wakeAll = false;
    {
      std::lock_guard lock(mutex_);
      const Clock::time_point due = Clock::now() + std::max(delay, Clock::duration::zero());
      Timers::iterator timer;
      try {
        timer = timers_.emplace(std::make_pair(due, nextTimer_), std::move(task)).first;
      } catch (const std::bad_alloc&) {
        return false;
      }
      ++nextTimer_;
      if (watching_) {
        // The watcher sleeps until the timer that was first so far.
        wakeAll = timer == timers_.begin();
      } else if (parked_ > 0) {
        wakeOne = true;
      } else if (looking_ == 0) {
        if (threads_ < limit_) startWorkerLocked();
        if (threads_ == 0) {
          task = std::move(timer->second);
          timers_.erase(timer);
          return false;
        }
        // Otherwise a worker that is busy now watches it once done.
      }
    }
    if (wakeAll) workAvailable_.notify_all();
    if (wakeOne) workAvailable_.notify_one();
    return true;
  }

 private:
  using Timers = std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>>;

  void startWorkerLocked() {
    if (startThread([this] { work(); })) ++threads_;
    // Otherwise the workers there are take the work.
  }

  // Moves the timers that are due into the queue, in the order they are due; true when any was.
  bool releaseDueTimersLocked() {
    bool released = false;
    const Clock::time_point now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
      try {
        queue_.push_back(std::move(timers_.begin()->second));
      } catch (const std::bad_alloc&) {
        break;  // left in place: taken when memory allows
      }
      timers_.erase(timers_.begin());
      released = true;
    }
    if (released) {
      queued_.store(queue_.size(), std::memory_order_relaxed);
      // More is due at once than this worker and the idle ones can take: grow as submit does.
      if (queue_.size() > 1 + looking_ + parked_ && threads_ < limit_) startWorkerLocked();
    }
    return released;
  }

  void work() {
    setCurrentThreadName("vumo-queue");
    std::unique_lock lock(mutex_);
    for (;;) {
      releaseDueTimersLocked();
      if (queue_.empty()) {
        ++looking_;
        lock.unlock();
        const auto until = Clock::now() + kLookBeforeParking;
        while (queued_.load(std::memory_order_relaxed) == 0 && Clock::now() < until) {
          std::this_thread::yield();
        }
        lock.lock();
        --looking_;
        while (queue_.empty() && !releaseDueTimersLocked()) {
          ++parked_;
          if (!timers_.empty() && !watching_) {
            // One parked worker watches for the first timer; the others sleep until woken.
            watching_ = true;
            // A copy: the timer may be taken while the lock is let go.
            const Clock::time_point due = timers_.begin()->first.first;
            workAvailable_.wait_until(lock, due);
            watching_ = false;
          } else {
            workAvailable_.wait(lock);
          }
          --parked_;
        }
      }
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
      // What is left needs a parked worker when none is about to look: this task may block. So
      // do timers that nobody watches any more (the watcher, or the worker woken to watch, may
      // be the one taking this task); with no worker idle, one is started to watch them, or
      // they would wait for this task, however long it takes.
      const bool unwatched = !timers_.empty() && !watching_;
      const bool wake = looking_ == 0 && parked_ > 0 && (!queue_.empty() || unwatched);
      if (unwatched && looking_ == 0 && parked_ == 0 && threads_ < limit_) startWorkerLocked();
      lock.unlock();
      if (wake) workAvailable_.notify_one();
      try {
        task();
      } catch (...) {
        // Work reports its failures to its caller itself; whatever escapes it ends here rather
        // than the process.
      }
      task = nullptr;  // what the work holds is let go outside the pool's lock
      lock.lock();
    }
  }

  const size_t limit_;
  std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::deque<std::function<void()>> queue_;
  std::atomic<size_t> queued_{0};  // the queue's length, for workers looking without the lock
  Timers timers_;
  uint64_t nextTimer_ = 0;  // keeps timers due at one instant in the order they came
  size_t threads_ = 0;
  size_t looking_ = 0;     // workers looking for work before they park
  size_t parked_ = 0;      // workers waiting to be woken, the watcher among them
  bool watching_ = false;  // a parked worker waits for the first timer
};

std::atomic<WorkerPool*> currentPool{nullptr};

WorkerPool& pool() {
  static std::once_flag once;
  std::call_once(once, [] {
    currentPool = new WorkerPool(globalQueueThreadLimit());
    // A child of fork has none of the parent's workers: it starts a pool of its own. The
    // parent's is left as it is (it may be locked by a thread that is gone).
    ::pthread_atfork(nullptr, nullptr,
                     [] { currentPool = new WorkerPool(globalQueueThreadLimit()); });
  });
  return *currentPool;  // never destroyed: workers may run while the process exits
}

}  // namespace

size_t globalQueueThreadLimit() {
  // Beyond 64, threads cost more than they give: each holds a stack and, once it allocates, a
  // heap arena of its own, both counted against the process's address-space limit.
  return std::clamp<size_t>(size_t{4} * std::thread::hardware_concurrency(), 16, 64);
}

bool dispatchGlobalAsync(std::function<void()>& task) { return pool().submit(task); }

bool dispatchGlobalAfter(std::chrono::steady_clock::duration delay, std::function<void()>& task) {
  return pool().submitAfter(delay, task);
}

bool dispatchGlobalUserInitiatedAsync(std::function<void()> task) {
  return dispatchGlobalAsync(task);
}

void setGlobalQueueThreadStarter(GlobalQueueThreadStarter start) {
  std::lock_guard lock(starterMutex);
  starter = std::move(start);
}

}  // namespace vumo::platform
