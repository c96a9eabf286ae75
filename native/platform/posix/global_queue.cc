// The global concurrent queues: one pool of worker threads for the whole process, grown as work
// arrives and no idle worker can take it, up to a fixed limit, beyond which work waits in order.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "vumo/platform/dispatch.h"
#include "vumo/platform/thread_name.h"

namespace vumo::platform {
namespace {

class WorkerPool {
 public:
  explicit WorkerPool(size_t limit) : limit_(limit) {}

  bool submit(std::function<void()>& task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    // Every queued piece of work has an idle worker of its own, or it needs a new one.
    if (queue_.size() <= idle_) {
      workAvailable_.notify_one();
      return true;
    }
    if (threads_ < limit_ && startWorkerLocked()) return true;
    // A worker that is busy now takes it later.
    if (threads_ > 0) return true;
    task = std::move(queue_.back());
    queue_.pop_back();
    return false;
  }

 private:
  bool startWorkerLocked() {
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::exception&) {
      // No thread for now (std::system_error), or no memory for its start (std::bad_alloc):
      // the workers there are take the work.
      return false;
    }
    ++threads_;
    return true;
  }

  void work() {
    setCurrentThreadName("vumo-queue");
    std::unique_lock lock(mutex_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        workAvailable_.wait(lock);
        --idle_;
      }
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what the work holds is let go outside the pool's lock
      lock.lock();
    }
  }

  const size_t limit_;
  std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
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
