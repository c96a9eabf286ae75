// The main thread and its queue. The main thread is the process's initial thread; the main
// queue runs tasks there through whatever event loop is bound to it (the JavaScript host's
// loop for the addons, the program's own loop for the programs).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace vumo::platform {

bool isMainThread();

class MainQueue {
 public:
  using Task = std::function<void()>;

  // Runs `task` on the main thread and waits for it: inline when already there. False when no
  // loop is bound, or the loop went away before the task ran. What the task throws is thrown
  // here, on the waiting thread.
  static bool runSync(Task task);
  // Queues `task` for the main thread; false when no loop is bound. What the task throws is
  // dropped.
  static bool runAsync(Task task);

  // For the loop's owner, on the main thread. `wake` asks the loop to call drain() soon; it may
  // be called from any thread. bind returns a token for unbind.
  static int bind(std::function<void()> wake);
  // Drops the binding made with `token`; queued tasks are dropped and every waiter is woken
  // with failure.
  static void unbind(int token);
  // Runs the tasks queued when it is called, in order, and returns; tasks queued meanwhile wait
  // for the loop's next call (asked for through `wake`), so the loop gets a turn in between.
  // Called by the bound loop on the main thread.
  static void drain();
  static bool isBound();
};

}  // namespace vumo::platform

// --- The global concurrent queues ---
namespace vumo::platform {

// Work handed to the system's global concurrent queues (and to the program loop's background
// work, and the simulated frameworks' completions) runs on one pool of worker threads shared by
// the whole process. A thread is started when work arrives and no idle one can take it, up to
// globalQueueThreadLimit(); beyond that, work waits in order for a thread to come free. Workers
// are never joined: they stay for the life of the process, idle when there is nothing to do.
// Work that blocks for ever holds its thread for ever, so with every thread blocked the rest
// waits. What a task throws is dropped: a task reports its own failures.
//
// Takes `task` and returns true; or, when no worker exists and none can be started (the process
// may start no more threads), or there is no memory to queue it, returns false and leaves `task`
// as it was, for the caller to run some other way or to fail as its own error.
bool dispatchGlobalAsync(std::function<void()>& task);

// The same for work due once `delay` has passed. It waits in the pool, not on a thread of its
// own, and runs on the first worker free once due.
bool dispatchGlobalAfter(std::chrono::steady_clock::duration delay, std::function<void()>& task);

// The most threads the pool ever has: four per core, at least 16 and at most 64.
size_t globalQueueThreadLimit();

// Runs `task` on a worker of the global user-initiated queue and returns true at once; false,
// with the task dropped, when no worker can be had for it.
[[nodiscard]] bool dispatchGlobalUserInitiatedAsync(std::function<void()> task);

// For tests: how the pool starts a worker. The starter runs `body` on a new thread and answers
// true, or answers false when it cannot; an empty one restores the system's threads. Workers
// started already stay.
using GlobalQueueThreadStarter = std::function<bool(std::function<void()>& body)>;
void setGlobalQueueThreadStarter(GlobalQueueThreadStarter start);

}  // namespace vumo::platform
