#include "vumo/napi/async.h"

#include <exception>
#include <string>

namespace vumo::napi {
namespace {

struct PromiseWork {
  std::unique_ptr<PromiseTask> task;
  napi_deferred deferred = nullptr;
  napi_async_work work = nullptr;
  // What the execute step threw, when it threw; its text is made on the JavaScript thread, as
  // making it may need the memory whose lack was thrown.
  std::exception_ptr failure;
};

// Nothing the task throws may leave the worker thread: it becomes the rejection.
void executeWork(napi_env, void* data) {
  auto* work = static_cast<PromiseWork*>(data);
  try {
    work->task->execute();
  } catch (...) {
    work->failure = std::current_exception();
  }
}

std::string failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    return currentExceptionText();
  }
}

// How the Promise settles; a failure while the settlement is built becomes the rejection, so
// that the Promise settles all the same.
PromiseTask::Outcome settlement(napi_env env, napi_status status, PromiseWork& work) {
  using Task = PromiseTask;
  try {
    if (status == napi_cancelled) return Task::reject(abortError(env).Value());
    // Any other failure of the work itself: an empty message, the status as code.
    if (status != napi_ok) return Task::reject(errorWithCode(env, "", statusName(status)).Value());
    if (work.failure)
      return Task::reject(errorWithCode(env, failureText(work.failure), "GenericFailure").Value());
    return work.task->complete(Napi::Env(env));
  } catch (...) {
    return {false, Napi::Value(env, currentExceptionValue(env))};
  }
}

// Settles the Promise on the JavaScript thread; the work is deleted and its record freed on
// every path. While the environment is going away the host refuses to settle: the outcome is
// dropped quietly, as nobody is left to see it.
void completeWork(napi_env env, napi_status status, void* data) {
  std::unique_ptr<PromiseWork> work(static_cast<PromiseWork*>(data));
  PromiseTask::Outcome outcome = settlement(env, status, *work);
  napi_value value = outcome.value;
  if (value == nullptr) napi_get_undefined(env, &value);
  napi_status settled = outcome.resolved ? napi_resolve_deferred(env, work->deferred, value)
                                         : napi_reject_deferred(env, work->deferred, value);
  if (settled != napi_ok) {
    const char* message = outcome.resolved ? "Resolve promise failed" : "Reject promise failed";
    napi_throw(env, createError(env, message, statusName(settled)));
  }
  napi_delete_async_work(env, work->work);
}

}  // namespace

Napi::Value queuePromiseTask(Napi::Env env, std::unique_ptr<PromiseTask> task,
                             const char* resourceName, napi_async_work* queued) {
  auto work = std::make_unique<PromiseWork>();
  work->task = std::move(task);
  napi_value promise = nullptr;
  check(env, napi_create_promise(env, &work->deferred, &promise),
        "Create promise failed in async_work::run");
  napi_value name = Napi::String::New(env, resourceName);
  napi_status status = napi_create_async_work(env, nullptr, name, executeWork, completeWork,
                                              work.get(), &work->work);
  if (status != napi_ok) {
    // The Promise stays pending; reject it so that nobody waits on it.
    napi_reject_deferred(
        env, work->deferred,
        errorWithCode(env, "Create async work failed in async_work::run", statusName(status))
            .Value());
    throwError(env, "Create async work failed in async_work::run", statusName(status));
  }
  status = napi_queue_async_work(env, work->work);
  if (status != napi_ok) {
    napi_delete_async_work(env, work->work);
    napi_reject_deferred(
        env, work->deferred,
        errorWithCode(env, "Queue async work failed in async_work::run", statusName(status))
            .Value());
    throwError(env, "Queue async work failed in async_work::run", statusName(status));
  }
  if (queued) *queued = work->work;
  work.release();  // owned by the queued work until completeWork
  return Napi::Value(env, promise);
}

void callWithUncaught(Napi::Env env, Napi::Function callback,
                      const std::initializer_list<napi_value>& args) {
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  napi_value result = nullptr;
  napi_status status = napi_call_function(env, undefined, callback, args.size(),
                                          args.size() ? args.begin() : nullptr, &result);
  if (status == napi_ok) return;
  bool pending = false;
  napi_value error = nullptr;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_get_and_clear_last_exception(env, &error);
  } else {
    error = createError(env, "Call JavaScript callback failed in threadsafe function",
                        "GenericFailure");
  }
  // Refused while the environment goes away, when nothing is left to report to.
  if (error != nullptr) napi_fatal_exception(env, error);
}

namespace {

struct JobBox {
  ThreadsafeCallback::Job job;
};

void runJob(napi_env env, napi_value callback, void*, void* data) {
  std::unique_ptr<JobBox> box(static_cast<JobBox*>(data));
  if (env == nullptr) return;  // environment torn down: drop the job
  try {
    Napi::Function fn = callback ? Napi::Function(env, callback) : Napi::Function();
    box->job(Napi::Env(env), fn);
  } catch (...) {
    if (napi_value error = currentExceptionValue(env)) napi_fatal_exception(env, error);
  }
}

}  // namespace

std::shared_ptr<ThreadsafeCallback> ThreadsafeCallback::create(Napi::Env env, Napi::Value callback,
                                                               const char* resourceName) {
  return createWith(env, callback, resourceName);
}

std::shared_ptr<ThreadsafeCallback> ThreadsafeCallback::create(Napi::Env env,
                                                               const char* resourceName) {
  return createWith(env, nullptr, resourceName);
}

std::shared_ptr<ThreadsafeCallback> ThreadsafeCallback::createWith(Napi::Env env,
                                                                   napi_value callback,
                                                                   const char* resourceName) {
  std::shared_ptr<ThreadsafeCallback> self(new ThreadsafeCallback());
  napi_value name = Napi::String::New(env, resourceName);
  auto* finalizeRef = new std::shared_ptr<Handle>(self->handle_);
  napi_threadsafe_function tsfn = nullptr;
  napi_status status = napi_create_threadsafe_function(
      env, callback, nullptr, name, 0, 1, finalizeRef,
      [](napi_env, void* data, void*) {
        std::unique_ptr<std::shared_ptr<Handle>> ref(static_cast<std::shared_ptr<Handle>*>(data));
        std::lock_guard<std::mutex> lock((*ref)->mutex);
        (*ref)->tsfn = nullptr;
      },
      nullptr, runJob, &tsfn);
  if (status != napi_ok) {
    delete finalizeRef;
    throwError(env, std::string("Failed to create threadsafe function `") + resourceName + "`",
               statusName(status));
  }
  napi_unref_threadsafe_function(env, tsfn);
  self->handle_->tsfn = tsfn;
  return self;
}

ThreadsafeCallback::~ThreadsafeCallback() { release(); }

bool ThreadsafeCallback::call(Job job) {
  PreparedCall prepared = prepare(std::move(job));
  return call(prepared);
}

ThreadsafeCallback::PreparedCall ThreadsafeCallback::prepare(Job job) {
  PreparedCall prepared;
  prepared.box_ = new JobBox{std::move(job)};
  return prepared;
}

bool ThreadsafeCallback::call(PreparedCall& prepared) noexcept {
  std::lock_guard<std::mutex> lock(handle_->mutex);
  if (handle_->tsfn == nullptr || prepared.box_ == nullptr) return false;
  if (napi_call_threadsafe_function(handle_->tsfn, prepared.box_, napi_tsfn_nonblocking) !=
      napi_ok) {
    return false;
  }
  prepared.box_ = nullptr;  // the function's now, deleted once run or dropped
  return true;
}

ThreadsafeCallback::PreparedCall& ThreadsafeCallback::PreparedCall::operator=(
    PreparedCall&& other) noexcept {
  if (this != &other) {
    delete static_cast<JobBox*>(box_);
    box_ = other.box_;
    other.box_ = nullptr;
  }
  return *this;
}

ThreadsafeCallback::PreparedCall::~PreparedCall() { delete static_cast<JobBox*>(box_); }

void ThreadsafeCallback::release() {
  std::lock_guard<std::mutex> lock(handle_->mutex);
  if (handle_->tsfn == nullptr) return;
  napi_release_threadsafe_function(handle_->tsfn, napi_tsfn_release);
  handle_->tsfn = nullptr;
}

}  // namespace vumo::napi
