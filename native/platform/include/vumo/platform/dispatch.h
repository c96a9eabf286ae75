// The main thread and its queue. The main thread is the process's initial thread; the main
// queue runs tasks there through whatever event loop is bound to it (the JavaScript host's
// loop for the addons, the program's own loop for the programs).
#pragma once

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
  // Runs the queued tasks; called by the bound loop on the main thread.
  static void drain();
  static bool isBound();
};

}  // namespace vumo::platform

// --- The global concurrent queues (added for the installer program) ---
namespace vumo::platform {

// Runs `task` on a worker of the global user-initiated queue and returns at once. The worker is
// a thread of its own that is not waited for at exit.
void dispatchGlobalUserInitiatedAsync(std::function<void()> task);

}  // namespace vumo::platform
