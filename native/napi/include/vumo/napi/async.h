// Promise-returning async work on the host's worker pool, and unreferenced thread-safe
// functions for calling back into JavaScript from other threads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "vumo/napi/errors.h"
#include "vumo/napi/napi_base.h"

namespace vumo::napi {

// One request run as async work. `execute` runs on a worker thread and must not touch
// JavaScript; `complete` runs on the JavaScript thread and returns how the Promise settles (an
// exception it throws rejects the Promise with that error).
class PromiseTask {
 public:
  struct Outcome {
    bool resolved;
    Napi::Value value;
  };
  static Outcome resolve(Napi::Value value) { return {true, value}; }
  static Outcome reject(Napi::Value error) { return {false, error}; }

  virtual ~PromiseTask() = default;
  virtual void execute() = 0;
  virtual Outcome complete(Napi::Env env) = 0;
};

// Creates the Promise and the async work, queues it and returns the Promise. Cancelled work
// rejects with the AbortError. Host failures throw with the status name as `code`.
// `queued`, when given, receives the work so that the caller may cancel it.
Napi::Value queuePromiseTask(Napi::Env env, std::unique_ptr<PromiseTask> task,
                             const char* resourceName, napi_async_work* queued = nullptr);

// An unreferenced thread-safe function: it never keeps the host's event loop alive, its queue
// is unlimited and calls never block. Each call carries a job that runs on the JavaScript
// thread with the callback (empty when created without one); a callback that throws goes to
// the host's uncaught-exception handling. Jobs still queued when the environment is torn down
// are dropped without running.
class ThreadsafeCallback {
 public:
  using Job = std::function<void(Napi::Env env, Napi::Function callback)>;

  // Throws with the failing status as `code` (a non-function `callback` included).
  static std::shared_ptr<ThreadsafeCallback> create(Napi::Env env, Napi::Value callback,
                                                    const char* resourceName);
  // Without a JavaScript function: the job does all the work on the JavaScript thread.
  static std::shared_ptr<ThreadsafeCallback> create(Napi::Env env, const char* resourceName);

  ~ThreadsafeCallback();
  ThreadsafeCallback(const ThreadsafeCallback&) = delete;
  ThreadsafeCallback& operator=(const ThreadsafeCallback&) = delete;

  // From any thread. False when the function is closing (the environment is going away).
  bool call(Job job);

  // A call whose job is allocated ahead of time, so that sending it later, from a thread that
  // has nobody to tell of a failure, allocates nothing.
  class PreparedCall {
   public:
    PreparedCall() = default;
    PreparedCall(PreparedCall&& other) noexcept : box_(other.box_) { other.box_ = nullptr; }
    PreparedCall& operator=(PreparedCall&& other) noexcept;
    ~PreparedCall();
    explicit operator bool() const { return box_ != nullptr; }

   private:
    friend class ThreadsafeCallback;
    void* box_ = nullptr;
  };
  static PreparedCall prepare(Job job);
  // Sends a prepared call once; false, with the call kept, when the function is closing.
  bool call(PreparedCall& prepared) noexcept;
  // Releases the function now; later calls return false. Safe from any thread, idempotent.
  void release();

 private:
  ThreadsafeCallback() = default;
  static std::shared_ptr<ThreadsafeCallback> createWith(Napi::Env env, napi_value callback,
                                                        const char* resourceName);

  // Shared with the function's finalizer, which clears `tsfn` when the host closes it.
  struct Handle {
    std::mutex mutex;
    napi_threadsafe_function tsfn = nullptr;
  };
  std::shared_ptr<Handle> handle_ = std::make_shared<Handle>();
};

// Calls `callback` with `args` and `this` undefined; an exception it throws is handed to the
// host's uncaught-exception handling rather than returned.
void callWithUncaught(Napi::Env env, Napi::Function callback,
                      const std::initializer_list<napi_value>& args);

}  // namespace vumo::napi
