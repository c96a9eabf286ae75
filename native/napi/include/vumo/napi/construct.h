// Classes that JavaScript constructs itself: the constructor wraps its native record into
// `this`, with a finalizer and the class's type tag, so that methods reach it through
// borrowExclusive like the records of addon-created instances.
#pragma once

#include <memory>
#include <utility>

#include "vumo/napi/addon.h"
#include "vumo/napi/errors.h"

namespace vumo::napi {

// Wraps `value` into `self` and tags it. A failed wrap throws "Failed to wrap native object of
// class `<fullTypeName>`", a failed tag "Failed to tag object with class identity", both with
// the status name as `code`; either way `value` is destroyed before the error is thrown, so its
// destructor's clean-up runs on every path.
template <class T>
void wrapConstructed(Napi::Env env, napi_value self, const char* fullTypeName,
                     const napi_type_tag& tag, T value) {
  auto record = std::make_unique<Wrapped<T>>(std::move(value));
  napi_status status = napi_wrap(
      env, self, record.get(),
      [](napi_env, void* data, void*) { delete static_cast<Wrapped<T>*>(data); }, nullptr, nullptr);
  if (status != napi_ok) {
    record.reset();
    detail::wrapFailure(env, status, fullTypeName);
  }
  Wrapped<T>* owned = record.release();  // `self` owns it from here
  status = napi_type_tag_object(env, self, &tag);
  if (status != napi_ok) {
    void* removed = nullptr;
    if (napi_remove_wrap(env, self, &removed) == napi_ok) delete owned;
    throwError(env, "Failed to tag object with class identity", statusName(status));
  }
}

}  // namespace vumo::napi
