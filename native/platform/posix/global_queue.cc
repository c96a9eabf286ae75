// The global concurrent queues: one pool of worker threads for the whole process, grown as work
// arrives and no idle worker can take it, up to a fixed limit, beyond which work waits in order.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "vumo/platform/dispatch.h"
#include "vumo/platform/thread_name.h"

namespace vumo::platform {
namespace {

// Work handed on from one task to the next (a completion that starts the next load) is usually
// queued within microseconds. A worker with nothing to do looks for it this long before it parks,
// which saves each such hand-off a wake-up: on some machines that costs more than the work.
constexpr std::chrono::microseconds kLookBeforeParking{100};

class WorkerPool {
 public:
  explicit WorkerPool(size_t limit) : limit_(limit) {}

  bool submit(std::function<void()>& task) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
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

 private:
  void startWorkerLocked() {
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::exception&) {
      // No thread for now (std::system_error), or no memory for its start (std::bad_alloc):
      // the workers there are take the work.
      return;
    }
    ++threads_;
  }

  void work() {
    setCurrentThreadName("vumo-queue");
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        ++looking_;
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kLookBeforeParking;
        while (queued_.load(std::memory_order_relaxed) == 0 &&
               std::chrono::steady_clock::now() < until) {
          std::this_thread::yield();
        }
        lock.lock();
        --looking_;
        while (queue_.empty()) {
          ++parked_;
          workAvailable_.wait(lock);
          --parked_;
        }
      }
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
      // What is left needs a parked worker when none is about to look: this task may block.
      const bool wake = !queue_.empty() && looking_ == 0 && parked_ > 0;
      lock.unlock();
      if (wake) workAvailable_.notify_one();
      task();
      task = nullptr;  // what the work holds is let go outside the pool's lock
      lock.lock();
    }
  }

  const size_t limit_;
  std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::deque<std::function<void()>> queue_;
  std::atomic<size_t> queued_{0};  // the queue's length, for workers looking without the lock
  size_t threads_ = 0;
  size_t looking_ = 0;  // workers looking for work before they park
  size_t parked_ = 0;   // workers waiting to be woken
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

bool dispatchGlobalUserInitiatedAsync(std::function<void()> task) {
  return dispatchGlobalAsync(task);
}

}  // namespace vumo::platform
