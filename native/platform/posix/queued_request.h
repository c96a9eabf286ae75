// A framework request that completes later, on the global queue. A request that cannot be handed
// there (no thread can be started, or no memory to queue it) fails at once on the caller's
// thread, with the system's description of why, as the framework reports its own errors.
#pragma once

#include <errno.h>

#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "vumo/platform/dispatch.h"
#include "vumo/platform/os_error.h"

namespace vumo::platform {

// `Request` has perform() and fail(const std::string& description); exactly one of them runs.
// Made by the caller before it gives up anything the request reports to, so that a request
// that cannot even be made is the caller's to fail.
template <class Request>
void runQueuedRequest(const std::shared_ptr<Request>& request,
                      std::chrono::steady_clock::duration delay = {}) {
  std::function<void()> task;
  try {
    task = [request] { request->perform(); };
  } catch (const std::bad_alloc&) {
    request->fail(osErrorDescription(ENOMEM));
    return;
  }
  const bool queued = delay > std::chrono::steady_clock::duration::zero()
                          ? dispatchGlobalAfter(delay, task)
                          : dispatchGlobalAsync(task);
  // A thread that cannot be started fails as the system says (EAGAIN).
  if (!queued) request->fail(osErrorDescription(EAGAIN));
}

}  // namespace vumo::platform
