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
  // A synchronous hop: a thread waits for this task.
  bool waited = false;
  // Guarded by the queue's mutex.
  bool done = false;
  bool ran = false;
  // Set by the waiter once it has woken: later completions are no longer handed to it.
  bool left = false;
  // What the task threw; the waiter rethrows it on its own thread.
  std::exception_ptr failure;
  // The waiter sleeps here, so that a completion wakes only its own waiter.
  std::condition_variable finished;
  // The next completed hop of the same batch, for this waiter to wake on its way out.
  std::shared_ptr<Pending> next;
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
  for (auto& pending : pendings) pending->finished.notify_one();
}

}  // namespace

bool MainQueue::runSync(Task task) {
  if (isMainThread()) {
    task();
    return true;
  }
  auto pending = std::make_shared<Pending>();
  pending->task = std::move(task);
  pending->waited = true;
  if (!post(pending)) return false;
  Queue& q = queue();
  std::unique_lock<std::mutex> lock(q.mutex);
  pending->finished.wait(lock, [&] { return pending->done; });
  pending->left = true;
  std::shared_ptr<Pending> next = std::move(pending->next);
  // Taken, so that what the task threw ends its life on this thread, where it is caught.
  std::exception_ptr failure = std::move(pending->failure);
  const bool ran = pending->ran;
  lock.unlock();
  if (next) next->finished.notify_one();
  if (failure) std::rethrow_exception(failure);
  return ran;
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
  // Waking a thread costs the loop more than a small task does. So the loop wakes the first
  // waiter of a batch, and each waiter that has not woken yet by the time the next hop is done
  // takes that one over and wakes it when it leaves.
  std::shared_ptr<Pending> handOver;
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
    bool wakeHere = false;
    {
      std::lock_guard<std::mutex> lock(q.mutex);
      pending->done = true;
      pending->ran = true;
      pending->failure = std::move(failure);
      if (pending->waited) {
        if (handOver && !handOver->left) {
          handOver->next = pending;
        } else {
          wakeHere = true;
        }
        handOver = pending;
      }
    }
    if (wakeHere) pending->finished.notify_one();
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
