#include "threadsafe_deferred.h"

namespace vumo::darwin {

std::shared_ptr<ThreadsafeDeferred> ThreadsafeDeferred::create(Napi::Env env,
                                                               const char* resourceName,
                                                               Napi::Value& promise) {
  std::shared_ptr<ThreadsafeDeferred> self(new ThreadsafeDeferred());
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
  try {
    self->settleCall_ = napi::ThreadsafeCallback::prepare(
        [self](Napi::Env env, Napi::Function) { self->settle(env); });
  } catch (...) {
    // Without memory for it the Promise cannot be kept: the call throws, and gives back all
    // that it made.
    std::shared_ptr<ThreadsafeDeferred>* hookRef = self->hookRef_;
    napi_remove_env_cleanup_hook(env, onEnvironmentCleanup, hookRef);
    onEnvironmentCleanup(hookRef);
    throw;
  }
  return self;
}

void ThreadsafeDeferred::resolve(const char* value) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pending_) return;
  pending_ = false;
  value_ = value;
  callback_->call(settleCall_);
}

void ThreadsafeDeferred::settle(Napi::Env env) {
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
  napi_value value = nullptr;
  napi_status status = napi_create_string_utf8(env, value_, NAPI_AUTO_LENGTH, &value);
  if (status == napi_ok) {
    napi_resolve_deferred(env, deferred_, value);
  } else {
    // Whatever kept the string from being made settles the Promise, so it never stays pending.
    napi_reject_deferred(
        env, deferred_,
        napi::createError(env, "Failed to create string", napi::statusName(status)));
  }
}

void ThreadsafeDeferred::onEnvironmentCleanup(void* arg) {
  std::unique_ptr<std::shared_ptr<ThreadsafeDeferred>> ref(
      static_cast<std::shared_ptr<ThreadsafeDeferred>*>(arg));
  ThreadsafeDeferred& self = **ref;
  napi::ThreadsafeCallback::PreparedCall unsent;
  {
    std::lock_guard<std::mutex> lock(self.mutex_);
    self.cleanupHookActive_ = false;
    self.hookRef_ = nullptr;
    // The environment is going away: a completion that comes later finds nothing to settle.
    self.pending_ = false;
    self.callback_->release();
    unsent = std::move(self.settleCall_);
  }
  // Dropped outside the lock: the unsent call may hold the last other reference to the record.
}

}  // namespace vumo::darwin
