// Test kit: the notification center's answers and the main bundle's identifier.
#include "vumo/platform/notification_center.h"

#include "testkit.h"

namespace vumo::testkit {
namespace {

namespace p = vumo::platform;
using napi::convert;

Napi::Value setMainBundleIdentifier(const Napi::CallbackInfo& info) {
  std::optional<std::string> id;
  // Null or undefined passes an empty optional; any other value must convert to a string.
  if (!info[0].IsNull() && !info[0].IsUndefined()) id = convert<std::string>(info[0]);
  p::sim::setMainBundleIdentifier(id);
  return info.Env().Undefined();
}

Napi::Value setNotificationAuthorizationStatus(const Napi::CallbackInfo& info) {
  // The status is passed on as a 64-bit integer, with no check of its range.
  p::sim::setNotificationAuthorizationStatus(convert<int64_t>(info[0]));
  return info.Env().Undefined();
}

// setNotificationRequestAnswer(granted, fails)
Napi::Value setNotificationRequestAnswer(const Napi::CallbackInfo& info) {
  // `fails` may be left out, which counts as false; `granted` is always required.
  p::sim::setNotificationRequestAnswer(convert<bool>(info[0]),
                                       info.Length() > 1 && convert<bool>(info[1]));
  return info.Env().Undefined();
}

Napi::Value setNotificationCompletionCalls(const Napi::CallbackInfo& info) {
  // The count is read as a signed 32-bit integer and passed through unchanged.
  p::sim::setNotificationCompletionCalls(convert<int32_t>(info[0]));
  return info.Env().Undefined();
}

Napi::Value holdNotificationCompletions(const Napi::CallbackInfo& info) {
  // Only sets the hold flag; held completions are let go by releaseNotificationCompletions.
  p::sim::holdNotificationCompletions(convert<bool>(info[0]));
  return info.Env().Undefined();
}

Napi::Value releaseNotificationCompletions(const Napi::CallbackInfo& info) {
  // Returns to JavaScript, as a number, whatever the simulator's release call reports.
  return Napi::Number::New(info.Env(), p::sim::releaseNotificationCompletions());
}

Napi::Value lastNotificationRequestOptions(const Napi::CallbackInfo& info) {
  // The simulator's value is cast to double so it can be returned as a JavaScript number.
  return Napi::Number::New(info.Env(),
                           static_cast<double>(p::sim::lastNotificationRequestOptions()));
}

// Each function is exported under a camelCase and a snake_case name.
Registrar registrar([](Napi::Env env, Napi::Object exports) {
  napi::exportFunction(env, exports, "setMainBundleIdentifier", "set_main_bundle_identifier",
                       setMainBundleIdentifier);
  napi::exportFunction(env, exports, "setNotificationAuthorizationStatus",
                       "set_notification_authorization_status", setNotificationAuthorizationStatus);
  napi::exportFunction(env, exports, "setNotificationRequestAnswer",
                       "set_notification_request_answer", setNotificationRequestAnswer);
  napi::exportFunction(env, exports, "setNotificationCompletionCalls",
                       "set_notification_completion_calls", setNotificationCompletionCalls);
  napi::exportFunction(env, exports, "holdNotificationCompletions", "hold_notification_completions",
                       holdNotificationCompletions);
  napi::exportFunction(env, exports, "releaseNotificationCompletions",
                       "release_notification_completions", releaseNotificationCompletions);
  napi::exportFunction(env, exports, "lastNotificationRequestOptions",
                       "last_notification_request_options", lastNotificationRequestOptions);
});

}  // namespace
}  // namespace vumo::testkit
