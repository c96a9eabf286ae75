// JavaScript exports of vumo-file-access-permissions.
#include "../src/owner_lock.h"
#include "../src/replacement_permissions.h"
#include "vumo/napi/napi.h"

namespace vumo_file_access_permissions {
namespace {

using namespace vumo::napi;
using owner_lock::HistoryOwnerLock;

// Class and type names of the JavaScript lock; kLockTag marks its instances so release can check
// that this really is one.
constexpr char kLockClass[] = "HistoryOwnerLock";
constexpr char kLockTypeName[] = "vumo_file_access_permissions::owner_lock::HistoryOwnerLock";
constexpr napi_type_tag kLockTag = {0x6f1c2b8d4a93e705ULL, 0xb2d4e61a9c07f358ULL};

// Promise work for prepareReplacementPermissions: execute runs the file step on the task, and
// complete turns the recorded result into the promise outcome.
class PrepareReplacementWork : public PromiseTask {
 public:
  explicit PrepareReplacementWork(PrepareReplacementTask task) : task_(std::move(task)) {}
  void execute() override { run_prepare_replacement(task_); }
  Outcome complete(Napi::Env env) override {
    // Rejects with the recorded code, or "GenericFailure" when run_prepare_replacement left code
    // unset, which happens for every error other than ENOENT and EACCES.
    if (!task_.failure) return resolve(env.Undefined());
    return reject(
        errorWithCode(env, *task_.failure, task_.code.value_or("GenericFailure")).Value());
  }

 private:
  PrepareReplacementTask task_;
};

Napi::Value prepareReplacementPermissions(const Napi::CallbackInfo& info) {
  PrepareReplacementTask task;
  // The paths are converted into strings owned by the task before it is queued.
  task.originalPath = convert<std::string>(info[0]);
  task.replacementPath = convert<std::string>(info[1]);
  return queuePromiseTask(info.Env(), std::make_unique<PrepareReplacementWork>(std::move(task)),
                          "prepare_replacement_permissions");
}

Napi::Value tryLockHistoryOwner(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  owner_lock::LockOutcome outcome =
      owner_lock::try_lock_history_owner(convert<std::string>(info[0]));
  // A lock held elsewhere resolves to null rather than an error.
  if (std::holds_alternative<owner_lock::LockHeldElsewhere>(outcome)) return env.Null();
  if (auto* failure = std::get_if<owner_lock::LockFailure>(&outcome)) {
    throwError(env, failure->message, "GenericFailure");
  }
  // On any failure below the lock's descriptor is closed before the error is thrown.
  return newInstance(env, kLockClass, kLockTypeName, kLockTag,
                     std::move(std::get<HistoryOwnerLock>(outcome)));
}

Napi::Value release(const Napi::CallbackInfo& info) {
  // borrowExclusive checks this against kLockClass and kLockTag. release does nothing after its
  // first call, so releasing twice from JavaScript closes the descriptor once.
  auto lock = borrowExclusive<HistoryOwnerLock>(info.Env(), info.This(), kLockClass, kLockTag);
  lock->release();
  return info.Env().Undefined();
}

void init(Napi::Env env, Napi::Object exports) {
  exportFunction(env, exports, "prepareReplacementPermissions", "prepare_replacement_permissions",
                 prepareReplacementPermissions);
  exportFunction(env, exports, "tryLockHistoryOwner", "try_lock_history_owner",
                 tryLockHistoryOwner);
  // The class is exposed with release as its only method.
  defineClass(env, exports, kLockClass, {{"release", release}});
}

}  // namespace
}  // namespace vumo_file_access_permissions

VUMO_NAPI_MODULE(vumo_file_access_permissions::init)
