#include "vumo/napi/async.h"

#include <exception>

namespace vumo::napi {
namespace {

struct PromiseWork {
  std::unique_ptr<PromiseTask> task;
  napi_deferred deferred = nullptr;
  napi_async_work work = nullptr;
};

void executeWork(napi_env, void* data) { static_cast<PromiseWork*>(data)->task->execute(); }

// The task's settlement; a failure while it is built becomes the rejection, so that the
// Promise settles all the same.
PromiseTask::Outcome settlement(napi_env env, PromiseTask& task) {
  try {
    return task.complete(Napi::Env(env));
  } catch (const Napi::Error& error) {
    return PromiseTask::reject(error.Value());
  } catch (const std::exception& error) {
    return PromiseTask::reject(errorWithCode(env, error.what(), "GenericFailure").Value());
  }
}

// Settles the Promise on the JavaScript thread; the work is deleted and its record freed on
// every path.
void completeWork(napi_env env, napi_status status, void* data) {
  std::unique_ptr<PromiseWork> work(static_cast<PromiseWork*>(data));
  try {
    if (status == napi_cancelled) {
      check(env, napi_reject_deferred(env, work->deferred, abortError(env).Value()),
            "Reject AbortError failed");
    } else if (status != napi_ok) {
      // Any other failure of the work itself: an empty message, the status as code.
      check(env,
            napi_reject_deferred(env, work->deferred,
                                 errorWithCode(env, "", statusName(status)).Value()),
            "Reject promise failed");
    } else {
      PromiseTask::Outcome outcome = settlement(env, *work->task);
      if (outcome.resolved) {
        check(env, napi_resolve_deferred(env, work->deferred, outcome.value),
              "Resolve promise failed");
      } else {
        check(env, napi_reject_deferred(env, work->deferred, outcome.value),
              "Reject promise failed");
      }
    }
  } catch (const Napi::Error& error) {
    error.ThrowAsJavaScriptException();
  } catch (const std::exception& error) {
    errorWithCode(env, error.what(), "GenericFailure").ThrowAsJavaScriptException();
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
  if (status == napi_pending_exception) {
    napi_value exception = nullptr;
    napi_get_and_clear_last_exception(env, &exception);
    napi_fatal_exception(env, exception);
  }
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
  } catch (const Napi::Error& error) {
    napi_fatal_exception(env, error.Value());
  } catch (const std::exception& error) {
    napi_fatal_exception(env, errorWithCode(env, error.what(), "GenericFailure").Value());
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
  std::lock_guard<std::mutex> lock(handle_->mutex);
  if (handle_->tsfn == nullptr) return false;
  auto* box = new JobBox{std::move(job)};
  if (napi_call_threadsafe_function(handle_->tsfn, box, napi_tsfn_nonblocking) != napi_ok) {
    delete box;
    return false;
  }
  return true;
}

void ThreadsafeCallback::release() {
  std::lock_guard<std::mutex> lock(handle_->mutex);
  if (handle_->tsfn == nullptr) return;
  napi_release_threadsafe_function(handle_->tsfn, napi_tsfn_release);
  handle_->tsfn = nullptr;
}

}  // namespace vumo::napi
