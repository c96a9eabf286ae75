// The global user-initiated queue: each task gets a detached worker thread, as a concurrent
// queue would give it a worker of its pool.
#include <thread>

#include "vumo/platform/dispatch.h"

namespace vumo::platform {

void dispatchGlobalUserInitiatedAsync(std::function<void()> task) {
  std::thread(std::move(task)).detach();
}

}  // namespace vumo::platform
