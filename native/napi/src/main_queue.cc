#include "vumo/napi/main_queue.h"

#include <uv.h>

#include <cstdint>

#include "process_exit.h"
#include "vumo/platform/dispatch.h"

namespace vumo::napi {
namespace {

struct Binding {
  uv_async_t async;  // first, so the handle's address is the binding's
  int token = 0;
};

void closeBinding(Binding* binding) {
  uv_close(reinterpret_cast<uv_handle_t*>(&binding->async),
           [](uv_handle_t* handle) { delete reinterpret_cast<Binding*>(handle); });
}

// The host's exit runs no clean-up hook before it joins its worker threads and its pool, and
// those may be waiting on a hop that the exiting thread will never run. Its 'exit' event comes
// first: the queue is unbound there, so that every waiting and later hop answers at once as
// without a main thread.
napi_value unbindOnExit(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) == napi_ok) {
    platform::MainQueue::unbind(static_cast<int>(reinterpret_cast<intptr_t>(data)));
  }
  return nullptr;
}

}  // namespace

void bindMainQueue(Napi::Env env) {
  using platform::MainQueue;
  if (!platform::isMainThread() || MainQueue::isBound()) return;
  uv_loop_t* loop = nullptr;
  if (napi_get_uv_event_loop(env, &loop) != napi_ok || loop == nullptr) return;
  auto* binding = new Binding();
  uv_async_init(loop, &binding->async, [](uv_async_t*) { MainQueue::drain(); });
  uv_unref(reinterpret_cast<uv_handle_t*>(&binding->async));
  binding->token = MainQueue::bind([binding] { uv_async_send(&binding->async); });
  if (binding->token == 0) {
    closeBinding(binding);
    return;
  }
  // Without a process object there is no exit event to wait for; clean-up still unbinds.
  detail::onProcessExit(env, "unbindMainQueue", unbindOnExit,
                        reinterpret_cast<void*>(static_cast<intptr_t>(binding->token)));
  napi_add_env_cleanup_hook(
      env,
      [](void* data) {
        auto* b = static_cast<Binding*>(data);
        MainQueue::unbind(b->token);
        closeBinding(b);
      },
      binding);
}

}  // namespace vumo::napi
