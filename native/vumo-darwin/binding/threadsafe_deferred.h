// A Promise settled once from any thread: its string value is made on the JavaScript thread
// through an unreferenced thread-safe function. A second settlement is dropped, and so is one
// that arrives after the environment has begun to shut down.
#pragma once

#include <memory>
#include <mutex>

#include "vumo/napi/napi.h"

namespace vumo::darwin {

class ThreadsafeDeferred : public std::enable_shared_from_this<ThreadsafeDeferred> {
 public:
  // Creates the Promise (into `promise`) and its deferred; throws when the host refuses the
  // Promise, the thread-safe function or the cleanup hook.
  static std::shared_ptr<ThreadsafeDeferred> create(Napi::Env env, const char* resourceName,
                                                    Napi::Value& promise);

  // From any thread; only the first call counts. `value` must outlive the Promise (a literal).
  // Allocates nothing, so that a framework thread short of memory still settles the Promise.
  void resolve(const char* value) noexcept;

  ThreadsafeDeferred(const ThreadsafeDeferred&) = delete;
  ThreadsafeDeferred& operator=(const ThreadsafeDeferred&) = delete;
  ~ThreadsafeDeferred() = default;

 private:
  ThreadsafeDeferred() = default;
  void settle(Napi::Env env);
  static void onEnvironmentCleanup(void* arg);

  std::mutex mutex_;
  bool pending_ = true;
  bool cleanupHookActive_ = false;
  const char* value_ = nullptr;
  napi_deferred deferred_ = nullptr;
  std::shared_ptr<napi::ThreadsafeCallback> callback_;
  // The settlement's call, made ready with the Promise. It holds the record until it is sent or
  // the environment goes away.
  napi::ThreadsafeCallback::PreparedCall settleCall_;
  // The cleanup hook's argument: keeps the record alive until the hook is run or removed.
  std::shared_ptr<ThreadsafeDeferred>* hookRef_ = nullptr;
};

}  // namespace vumo::darwin
