// A Promise settled once from any thread: the value is made on the JavaScript thread through
// an unreferenced thread-safe function. A second settlement is dropped, and so is one that
// arrives after the environment has begun to shut down.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "vumo/napi/napi.h"

namespace vumo::darwin {

class ThreadsafeDeferred : public std::enable_shared_from_this<ThreadsafeDeferred> {
 public:
  // Makes the settled value on the JavaScript thread; a throw rejects with the error.
  using MakeValue = std::function<Napi::Value(Napi::Env env)>;

  // Creates the Promise (into `promise`) and its deferred; throws when the host refuses the
  // Promise, the thread-safe function or the cleanup hook.
  static std::shared_ptr<ThreadsafeDeferred> create(Napi::Env env, const char* resourceName,
                                                    Napi::Value& promise);

  // From any thread; only the first call counts.
  void resolve(MakeValue make);

  ThreadsafeDeferred(const ThreadsafeDeferred&) = delete;
  ThreadsafeDeferred& operator=(const ThreadsafeDeferred&) = delete;
  ~ThreadsafeDeferred() = default;

 private:
  ThreadsafeDeferred() = default;
  void settle(Napi::Env env, const MakeValue& make);
  static void onEnvironmentCleanup(void* arg);

  std::mutex mutex_;
  bool pending_ = true;
  bool cleanupHookActive_ = false;
  napi_env env_ = nullptr;
  napi_deferred deferred_ = nullptr;
  std::shared_ptr<napi::ThreadsafeCallback> callback_;
  // The cleanup hook's argument: keeps the record alive until the hook is run or removed.
  std::shared_ptr<ThreadsafeDeferred>* hookRef_ = nullptr;
};

}  // namespace vumo::darwin
