#include "vumo/napi/main_queue.h"

#include <uv.h>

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
