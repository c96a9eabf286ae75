// Test kit: activation of other applications and its log.
#include "vumo/platform/app_activation.h"

#include "testkit.h"

namespace vumo::testkit {
namespace {

namespace p = vumo::platform;
using napi::convert;

Napi::Value setActivationPolicy(const Napi::CallbackInfo& info) {
  // Both arguments are converted before the simulator is called; nothing comes back to JavaScript.
  p::sim::setActivationPolicy(convert<int32_t>(info[0]), convert<int64_t>(info[1]));
  return info.Env().Undefined();
}

Napi::Value setActivationRefused(const Napi::CallbackInfo& info) {
  p::sim::setActivationRefused(convert<int32_t>(info[0]), convert<bool>(info[1]));
  return info.Env().Undefined();
}

// activationLog() -> [{action, pid, options, onMainThread}]
Napi::Value activationLog(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Array out = Napi::Array::New(env);
  for (const auto& event : p::sim::activationLog()) {
    Napi::Object o = Napi::Object::New(env);
    o.Set("action", event.action);
    o.Set("pid", event.pid);
    // Cast to double so it becomes a plain JavaScript number; integers beyond 2^53 would round.
    o.Set("options", static_cast<double>(event.options));
    o.Set("onMainThread", event.onMainThread);
    // Appending at the current length keeps the log's order: the first event lands at index 0, the
    // next at 1.
    out.Set(out.Length(), o);
  }
  return out;
}

// Constructed at load time, this Registrar queues the installer, so these functions are added to
// exports only when the module's init runs.
Registrar registrar([](Napi::Env env, Napi::Object exports) {
  napi::exportFunction(env, exports, "setActivationPolicy", "set_activation_policy",
                       setActivationPolicy);
  napi::exportFunction(env, exports, "setActivationRefused", "set_activation_refused",
                       setActivationRefused);
  napi::exportFunction(env, exports, "activationLog", "activation_log", activationLog);
});

}  // namespace
}  // namespace vumo::testkit
