#include "vumo/platform/dispatch.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

namespace vumo::platform {

bool isMainThread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

namespace {

struct Pending {
  MainQueue::Task task;
  // Guarded by the queue's mutex.
  bool done = false;
  bool ran = false;
  // What the task threw; the waiter rethrows it on its own thread.
  std::exception_ptr failure;
  // A synchronous hop's waiter sleeps here, so that a completion wakes only its own waiter.
  std::condition_variable finished;
};

struct Queue {
  std::mutex mutex;
  std::deque<std::shared_ptr<Pending>> tasks;
  // The batch that drain() has taken and not run yet: unbind releases its waiters too.
  std::deque<std::shared_ptr<Pending>> serving;
  std::function<void()> wake;
  int token = 0;
  int nextToken = 1;
};

Queue& queue() {
  static Queue* q = new Queue();  // outlives every thread that may still post at exit
  return *q;
}

bool post(const std::shared_ptr<Pending>& pending) {
  Queue& q = queue();
  // Woken under the lock so that an unbind cannot free the loop's handle in between.
  std::lock_guard<std::mutex> lock(q.mutex);
  if (!q.wake) return false;
  q.tasks.push_back(pending);
  q.wake();
  return true;
}

void release(std::deque<std::shared_ptr<Pending>>& pendings) {
  for (auto& pending : pendings) pending->finished.notify_all();
}

}  // namespace

bool MainQueue::runSync(Task task) {
  if (isMainThread()) {
    task();
    return true;
  }
  auto pending = std::make_shared<Pending>();
  pending->task = std::move(task);
  if (!post(pending)) return false;
  Queue& q = queue();
  std::unique_lock<std::mutex> lock(q.mutex);
  pending->finished.wait(lock, [&] { return pending->done; });
  if (pending->failure) std::rethrow_exception(pending->failure);
  return pending->ran;
}

bool MainQueue::runAsync(Task task) {
  auto pending = std::make_shared<Pending>();
  pending->task = std::move(task);
  return post(pending);
}

int MainQueue::bind(std::function<void()> wake) {
  Queue& q = queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  if (q.wake) return 0;  // already bound to a loop: that one serves
  q.wake = std::move(wake);
  q.token = q.nextToken++;
  return q.token;
}

void MainQueue::unbind(int token) {
  Queue& q = queue();
  std::deque<std::shared_ptr<Pending>> dropped;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    if (token == 0 || token != q.token) return;
    q.wake = nullptr;
    q.token = 0;
    dropped.swap(q.serving);
    for (auto& pending : q.tasks) dropped.push_back(std::move(pending));
    q.tasks.clear();
    for (auto& pending : dropped) pending->done = true;
  }
  release(dropped);
}

// One call serves the tasks queued when it began and no more, so that hops posted back to back
// from other threads cannot hold the loop: their timers, I/O and Promises get a turn between
// batches. What arrived meanwhile waits for the loop's next turn.
void MainQueue::drain() {
  Queue& q = queue();
  size_t batch = 0;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.serving.empty()) {
      q.serving.swap(q.tasks);
    } else {  // a drain from inside a task: the outer batch comes first
      for (auto& pending : q.tasks) q.serving.push_back(std::move(pending));
      q.tasks.clear();
    }
    batch = q.serving.size();
  }
  for (; batch > 0; --batch) {
    std::shared_ptr<Pending> pending;
    {
      std::lock_guard<std::mutex> lock(q.mutex);
      if (q.serving.empty()) break;  // unbound meanwhile, or served by a nested drain
      pending = std::move(q.serving.front());
      q.serving.pop_front();
    }
    // Nothing a task throws may leave the loop's callback; a synchronous hop's waiter gets it.
    std::exception_ptr failure;
    try {
      pending->task();
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(q.mutex);
      pending->done = true;
      pending->ran = true;
      pending->failure = failure;
    }
    pending->finished.notify_all();
  }
  std::lock_guard<std::mutex> lock(q.mutex);
  if (q.wake && !(q.tasks.empty() && q.serving.empty())) q.wake();
}

bool MainQueue::isBound() {
  Queue& q = queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  return static_cast<bool>(q.wake);
}

}  // namespace vumo::platform
