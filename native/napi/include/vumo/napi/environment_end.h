// The end of an environment as work on the host's worker pool can see it. The host lets the
// async work in flight finish before it runs a single clean-up hook, when a worker is terminated,
// when its embedder frees it, and when the process exits (which joins the pool), so work that may
// run long watches this flag instead and stops early.
#pragma once

#include <atomic>
#include <memory>

#include "vumo/napi/napi_base.h"

namespace vumo::napi {

namespace detail {
struct EndWatcher;
}

// Held by one piece of work from its queueing to its completion, created and destroyed on the
// JavaScript thread. While any is held in an environment, its end is watched for: the process's
// 'exit' event, the environment's refusal to run JavaScript once it is stopping, and its
// clean-up hooks each raise the flag.
class EndWatch {
 public:
  explicit EndWatch(Napi::Env env);
  ~EndWatch();
  EndWatch(const EndWatch&) = delete;
  EndWatch& operator=(const EndWatch&) = delete;

  // Raised once the environment has begun to end; read from any thread.
  const std::shared_ptr<const std::atomic<bool>>& ended() const { return ended_; }

 private:
  std::shared_ptr<detail::EndWatcher> watcher_;
  std::shared_ptr<const std::atomic<bool>> ended_;
};

}  // namespace vumo::napi
