#include "threadsafe_deferred.h"

namespace vumo::darwin {

std::shared_ptr<ThreadsafeDeferred> ThreadsafeDeferred::create(Napi::Env env,
                                                               const char* resourceName,
                                                               Napi::Value& promise) {
  std::shared_ptr<ThreadsafeDeferred> self(new ThreadsafeDeferred());
  self->env_ = env;
  napi_value created = nullptr;
  napi::check(env, napi_create_promise(env, &self->deferred_, &created),
              "Failed to create promise");
  promise = Napi::Value(env, created);
  self->callback_ = napi::ThreadsafeCallback::create(env, resourceName);
  self->hookRef_ = new std::shared_ptr<ThreadsafeDeferred>(self);
  napi_status status = napi_add_env_cleanup_hook(env, onEnvironmentCleanup, self->hookRef_);
  if (status != napi_ok) {
    delete self->hookRef_;
    self->hookRef_ = nullptr;
    self->callback_->release();
    napi::throwError(env, "Failed to add environment cleanup hook", napi::statusName(status));
  }
  self->cleanupHookActive_ = true;
  return self;
}

void ThreadsafeDeferred::resolve(MakeValue make) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pending_) return;
  pending_ = false;
  auto self = shared_from_this();
  callback_->call(
      [self, make = std::move(make)](Napi::Env env, Napi::Function) { self->settle(env, make); });
}

void ThreadsafeDeferred::settle(Napi::Env env, const MakeValue& make) {
  callback_->release();
  std::shared_ptr<ThreadsafeDeferred>* hookRef = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cleanupHookActive_) {
      cleanupHookActive_ = false;
      napi_remove_env_cleanup_hook(env, onEnvironmentCleanup, hookRef_);
      hookRef = hookRef_;
      hookRef_ = nullptr;
    }
  }
  // Holding `this` through the job's own reference while the hook's is dropped.
  delete hookRef;
  try {
    Napi::Value value = make(env);
    napi_resolve_deferred(env, deferred_, value);
  } catch (...) {
    // Whatever the value maker threw settles the Promise, so it never stays pending.
    if (napi_value error = napi::currentExceptionValue(env)) {
      napi_reject_deferred(env, deferred_, error);
    }
  }
}

void ThreadsafeDeferred::onEnvironmentCleanup(void* arg) {
  std::unique_ptr<std::shared_ptr<ThreadsafeDeferred>> ref(
      static_cast<std::shared_ptr<ThreadsafeDeferred>*>(arg));
  ThreadsafeDeferred& self = **ref;
  std::lock_guard<std::mutex> lock(self.mutex_);
  self.cleanupHookActive_ = false;
  self.hookRef_ = nullptr;
  // The environment is going away: a completion that comes later finds nothing to settle.
  self.pending_ = false;
  self.callback_->release();
}

}  // namespace vumo::darwin
