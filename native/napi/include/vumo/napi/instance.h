// Taking instances of the addon's classes back from JavaScript arguments, and getter-only
// accessor properties on a class. Header-only, beside addon.h.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "vumo/napi/addon.h"

namespace vumo::napi {

// The record behind an argument that must be an instance of `className`: an object the addon
// did not wrap throws "Failed to recover `<class>` type from napi value" with the unwrap's status.
template <class T>
Wrapped<T>* recoverInstance(napi_env env, napi_value value, const char* className,
                            const napi_type_tag& tag) {
  void* data = nullptr;
  napi_status status = napi_unwrap(env, value, &data);
  if (status != napi_ok || data == nullptr) {
    throwError(env, std::string("Failed to recover `") + className + "` type from napi value",
               status == napi_ok ? "InvalidArg" : statusName(status));
  }
  detail::checkTag(env, value, className, tag);
  return static_cast<Wrapped<T>*>(data);
}

struct AccessorSpec {
  const char* name;
  Method getter;
};

namespace detail {
inline napi_value accessorTrampoline(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) != napi_ok) {
    napi_throw(env, createError(env, "Failed to initialize napi function call.", "GenericFailure"));
    return nullptr;
  }
  return invoke(env, info, reinterpret_cast<Method>(data));
}
}  // namespace detail

// Getter-only accessor properties, in order, on the prototype of `cls`: enumerable and
// configurable, without a setter.
inline void defineAccessors(Napi::Env env, Napi::Function cls,
                            std::initializer_list<AccessorSpec> accessors) {
  std::vector<napi_property_descriptor> properties;
  for (const AccessorSpec& spec : accessors) {
    properties.push_back(
        {spec.name, nullptr, nullptr, detail::accessorTrampoline, nullptr, nullptr,
         static_cast<napi_property_attributes>(napi_enumerable | napi_configurable),
         reinterpret_cast<void*>(spec.getter)});
  }
  napi_value prototype = nullptr;
  check(env, napi_get_named_property(env, cls, "prototype", &prototype),
        "Failed to define properties");
  check(env, napi_define_properties(env, prototype, properties.size(), properties.data()),
        "Failed to define properties");
}

}  // namespace vumo::napi
