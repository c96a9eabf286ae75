// Module registration: the enums, refreshPermissions and the two classes, in this order.
#include "classes.h"
#include "tapline/platform/macos/mod.h"

namespace vumo::global_input {
namespace {

Napi::Value refreshPermissions(const Napi::CallbackInfo& info) {
  tapline::refresh_permissions();
  return info.Env().Undefined();
}

void init(Napi::Env env, Napi::Object exports) {
  napi::defineStringEnum(env, exports, "Suppression", {{"Swallow", "swallow"}, {"Pass", "pass"}});
  napi::defineStringEnum(env, exports, "HotkeyStatus",
                         {{"Running", "running"}, {"Silent", "silent"}, {"Cooldown", "cooldown"}});
  napi::exportFunction(env, exports, "refreshPermissions", "refresh_permissions",
                       refreshPermissions);
  defineRecording(env, exports);
  defineHotkeyBinding(env, exports);
}

}  // namespace

void startDetached(std::function<void()> body) {
  tapline::ThreadHandle::spawn(nullptr, "spawn event pump thread", std::move(body)).detach();
}

}  // namespace vumo::global_input

VUMO_NAPI_MODULE(vumo::global_input::init)
