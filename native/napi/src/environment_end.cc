#include "vumo/napi/environment_end.h"

#include <uv.h>

#include "process_exit.h"
#include "vumo/napi/addon.h"

namespace vumo::napi {
namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;

// Asking an object about a property needs the right to run JavaScript, which the host withdraws
// from an environment that is stopping; the call is then refused with no exception pending.
bool refusesJavaScript(napi_env env) {
  napi_handle_scope scope = nullptr;
  if (napi_open_handle_scope(env, &scope) != napi_ok) return false;
  napi_value object = nullptr;
  bool has = false;
  bool pending = false;
  const bool refused = napi_create_object(env, &object) == napi_ok &&
                       napi_has_named_property(env, object, "ended", &has) != napi_ok &&
                       napi_is_exception_pending(env, &pending) == napi_ok && !pending;
  napi_close_handle_scope(env, scope);
  return refused;
}

// A handle on the environment's loop that asks, before each wait of the loop, whether the
// environment is stopping. The host runs the loop to let the work in flight finish before its
// clean-up hooks, so this is where the end shows first when a worker is terminated or the
// embedder frees the environment. Unreferenced: it never keeps the loop alive.
struct Probe {
  uv_prepare_t handle;
  napi_env env;
  Flag ended;
};

Probe* startProbe(napi_env env, const Flag& ended) {
  uv_loop_t* loop = nullptr;
  if (napi_get_uv_event_loop(env, &loop) != napi_ok || loop == nullptr) return nullptr;
  auto* probe = new Probe{{}, env, ended};
  probe->handle.data = probe;
  uv_prepare_init(loop, &probe->handle);
  uv_prepare_start(&probe->handle, [](uv_prepare_t* handle) {
    auto* p = static_cast<Probe*>(handle->data);
    if (refusesJavaScript(p->env)) {
      p->ended->store(true);
      uv_prepare_stop(handle);
    }
  });
  uv_unref(reinterpret_cast<uv_handle_t*>(&probe->handle));
  return probe;
}

void closeProbe(Probe* probe) {
  uv_close(reinterpret_cast<uv_handle_t*>(&probe->handle),
           [](uv_handle_t* handle) { delete static_cast<Probe*>(handle->data); });
}

// The process's exit joins the host's worker pool without running the loop again: its 'exit'
// event is the last word the work gets.
napi_value raiseOnExit(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) == napi_ok && data) {
    (*static_cast<Flag*>(data))->store(true);
  }
  return nullptr;
}

}  // namespace

namespace detail {

// One per environment and addon: the flag, the watches held, and the probe while any is held.
// Used on the JavaScript thread only; the flag is read from any thread.
struct EndWatcher : std::enable_shared_from_this<EndWatcher> {
  explicit EndWatcher(napi_env env) : env(env) {}

  void hold() {
    if (!listening) {
      listening = true;
      listen();
    }
    if (held++ == 0 && !probe && !ended->load()) probe = startProbe(env, ended);
  }

  void release() {
    if (--held == 0) stopProbe();
  }

  void stopProbe() {
    if (probe) closeProbe(probe);
    probe = nullptr;
  }

  void listen() {
    // The listener owns a reference to the flag for as long as it lives.
    auto* exitFlag = new Flag(ended);
    napi_value listener = detail::onProcessExit(env, "raiseEnvironmentEnd", raiseOnExit, exitFlag);
    if (listener == nullptr) {
      delete exitFlag;
    } else {
      // Should the host refuse the finalizer, the flag stays for the life of the process.
      napi_add_finalizer(
          env, listener, exitFlag,
          [](napi_env, void* data, void*) { delete static_cast<Flag*>(data); }, nullptr, nullptr);
    }
    // For an embedder that runs clean-up hooks with work still in flight.
    auto* self = new std::shared_ptr<EndWatcher>(shared_from_this());
    auto hook = [](void* data) {
      std::unique_ptr<std::shared_ptr<EndWatcher>> watcher(
          static_cast<std::shared_ptr<EndWatcher>*>(data));
      (*watcher)->ended->store(true);
      (*watcher)->stopProbe();
    };
    if (napi_add_env_cleanup_hook(env, hook, self) != napi_ok) delete self;
  }

  napi_env env;
  Flag ended = std::make_shared<std::atomic<bool>>(false);
  size_t held = 0;
  Probe* probe = nullptr;
  bool listening = false;
};

}  // namespace detail

namespace {
struct EndWatcherSlot {
  std::shared_ptr<detail::EndWatcher> watcher;
};
}  // namespace

EndWatch::EndWatch(Napi::Env env) {
  auto& slot = AddonState::of(env).slot<EndWatcherSlot>();
  if (!slot.watcher) slot.watcher = std::make_shared<detail::EndWatcher>(env);
  watcher_ = slot.watcher;
  ended_ = watcher_->ended;
  watcher_->hold();
}

EndWatch::~EndWatch() { watcher_->release(); }

}  // namespace vumo::napi
