// Test kit: activation of applications, the window list, application icons and content types.
#include <cmath>

#include "testkit.h"
#include "vumo/platform/application.h"
#include "vumo/platform/uniform_type.h"
#include "vumo/platform/window_list.h"
#include "vumo/platform/workspace_icons.h"

namespace vumo::testkit {
namespace {

namespace p = vumo::platform;
using napi::convert;

Napi::Value setActivationPolicy(const Napi::CallbackInfo& info) {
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
    // Cast to double so the value becomes a plain JavaScript number.
    o.Set("options", static_cast<double>(event.options));
    o.Set("onMainThread", event.onMainThread);
    out.Set(out.Length(), o);
  }
  return out;
}

// JavaScript integers become integer numbers, other numbers reals; objects dictionaries.
p::WindowInfoValue windowInfoValue(Napi::Value value) {
  // Boolean, string and number are checked first; every other value falls through to the
  // dictionary branch.
  if (value.IsBoolean()) return {value.As<Napi::Boolean>().Value()};
  if (value.IsString()) return {value.As<Napi::String>().Utf8Value()};
  if (value.IsNumber()) {
    double d = value.As<Napi::Number>().DoubleValue();
    // The bound is 2^53: an integral value below it in magnitude converts exactly, so 3.0 becomes
    // integer 3, while 3.5 and 1e20 stay reals.
    if (std::trunc(d) == d && std::abs(d) < 9007199254740992.0) {
      return {static_cast<int64_t>(d)};
    }
    return {d};
  }
  // Arrays, null, undefined and other non-objects yield an empty dictionary, since only non-array
  // objects are walked.
  p::WindowInfoDictionary dict;
  if (value.IsObject() && !value.IsArray()) {
    Napi::Object object = value.As<Napi::Object>();
    Napi::Array keys = object.GetPropertyNames();
    for (uint32_t i = 0; i < keys.Length(); ++i) {
      std::string key = keys.Get(i).As<Napi::String>().Utf8Value();
      // Recurses, so a nested object becomes a nested dictionary under its key.
      dict[key] = windowInfoValue(object.Get(key));
    }
  }
  return {dict};
}

// setWindowList([entry] | null)
Napi::Value setWindowList(const Napi::CallbackInfo& info) {
  // null or undefined passes an empty optional, which differs from an empty array, which passes an
  // empty list.
  if (info[0].IsNull() || info[0].IsUndefined()) {
    p::sim::setWindowList(std::nullopt);
    return info.Env().Undefined();
  }
  std::vector<p::WindowInfoValue> entries;
  Napi::Array list = info[0].As<Napi::Array>();
  // Entries keep the array's order, each converted by windowInfoValue.
  for (uint32_t i = 0; i < list.Length(); ++i) entries.push_back(windowInfoValue(list.Get(i)));
  p::sim::setWindowList(entries);
  return info.Env().Undefined();
}

// setApplicationIcon(path, width, height, rgba)
Napi::Value setApplicationIcon(const Napi::CallbackInfo& info) {
  p::RgbaImage image;
  std::string path = convert<std::string>(info[0]);
  image.width = convert<int32_t>(info[1]);
  image.height = convert<int32_t>(info[2]);
  auto pixels = convert<napi::BufferView>(info[3]);
  // The bytes are copied out of the buffer into the image, so later changes to the JavaScript
  // buffer do not reach the stored icon.
  image.pixels.assign(pixels.data, pixels.data + pixels.size);
  p::sim::setApplicationIcon(path, image);
  return info.Env().Undefined();
}

// failContentTypeQueries(description | null)
Napi::Value failContentTypeQueries(const Napi::CallbackInfo& info) {
  std::optional<p::ItemError> error;
  // null or undefined passes an empty optional, turning the failure off.
  if (!info[0].IsNull() && !info[0].IsUndefined()) {
    // The error code is always 256; only the description comes from JavaScript.
    error = p::ItemError{256, convert<std::string>(info[0])};
  }
  p::sim::failContentTypeQueries(error);
  return info.Env().Undefined();
}

// Exports the same three activation functions as the activation file, plus the window, icon and
// content-type controls.
Registrar registrar([](Napi::Env env, Napi::Object exports) {
  napi::exportFunction(env, exports, "setActivationPolicy", "set_activation_policy",
                       setActivationPolicy);
  napi::exportFunction(env, exports, "setActivationRefused", "set_activation_refused",
                       setActivationRefused);
  napi::exportFunction(env, exports, "activationLog", "activation_log", activationLog);
  napi::exportFunction(env, exports, "setWindowList", "set_window_list", setWindowList);
  napi::exportFunction(env, exports, "setApplicationIcon", "set_application_icon",
                       setApplicationIcon);
  napi::exportFunction(env, exports, "failContentTypeQueries", "fail_content_type_queries",
                       failContentTypeQueries);
});

}  // namespace
}  // namespace vumo::testkit
