// Test kit: the window server's window list.
#include "vumo/platform/window_list.h"

#include <cmath>

#include "testkit.h"

namespace vumo::testkit {
namespace {

namespace p = vumo::platform;
using napi::convert;

// JavaScript integers become integer numbers, other numbers reals; objects dictionaries.
p::WindowInfoValue windowInfoValue(Napi::Value value) {
  // Types are tested in order: boolean, string, number, and anything else falls through to a
  // dictionary.
  if (value.IsBoolean()) return {value.As<Napi::Boolean>().Value()};
  if (value.IsString()) return {value.As<Napi::String>().Utf8Value()};
  if (value.IsNumber()) {
    double d = value.As<Napi::Number>().DoubleValue();
    // Whole numbers inside the bound become integers: 3 gives int64 3, while 2.5 stays real. NaN
    // fails the equality test and stays real.
    if (std::trunc(d) == d && std::abs(d) < 9007199254740992.0) {
      return {static_cast<int64_t>(d)};
    }
    return {d};
  }
  p::WindowInfoDictionary dict;
  // Arrays, null, undefined and other non-objects all yield an empty dictionary.
  if (value.IsObject() && !value.IsArray()) {
    Napi::Object object = value.As<Napi::Object>();
    Napi::Array keys = object.GetPropertyNames();
    for (uint32_t i = 0; i < keys.Length(); ++i) {
      std::string key = keys.Get(i).As<Napi::String>().Utf8Value();
      // Nested objects recurse, so a value like {bounds: {X: 1}} becomes a dictionary within a
      // dictionary.
      dict[key] = windowInfoValue(object.Get(key));
    }
  }
  return {dict};
}

// setWindowList([entry] | null)
Napi::Value setWindowList(const Napi::CallbackInfo& info) {
  // Null or undefined passes nullopt, unlike an empty array, which passes an empty list.
  if (info[0].IsNull() || info[0].IsUndefined()) {
    p::sim::setWindowList(std::nullopt);
    return info.Env().Undefined();
  }
  std::vector<p::WindowInfoValue> entries;
  Napi::Array list = info[0].As<Napi::Array>();
  // Each entry goes through windowInfoValue, so non-object entries turn into scalars or empty
  // dictionaries, not errors.
  for (uint32_t i = 0; i < list.Length(); ++i) entries.push_back(windowInfoValue(list.Get(i)));
  p::sim::setWindowList(entries);
  return info.Env().Undefined();
}

Registrar registrar([](Napi::Env env, Napi::Object exports) {
  napi::exportFunction(env, exports, "setWindowList", "set_window_list", setWindowList);
});

}  // namespace
}  // namespace vumo::testkit
