// Export registration, per-environment addon state and classes created only by the addon.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vumo/napi/errors.h"
#include "vumo/napi/napi_base.h"

namespace vumo::napi {

using Method = Napi::Value (*)(const Napi::CallbackInfo&);

// Runs an addon's registration; an exception becomes a pending JavaScript exception.
using ModuleInit = void (*)(Napi::Env env, Napi::Object exports);
napi_value registerModule(napi_env env, napi_value exports, ModuleInit init);

// Defines the addon's only export, napi_register_module_v1, around `init`.
#define VUMO_NAPI_MODULE(init) \
  NAPI_MODULE_INIT() { return ::vumo::napi::registerModule(env, exports, init); }

// Runs `method` and turns a C++ exception into a pending JavaScript exception.
napi_value invoke(napi_env env, napi_callback_info info, Method method);

// Creates a function on `exports`; a failure throws "Failed to register function `<internal>`".
void exportFunction(Napi::Env env, Napi::Object target, const char* jsName,
                    const char* internalName, Method method);

// A namespace object (such as `panel`) on `exports`.
Napi::Object exportNamespace(Napi::Env env, Napi::Object exports, const char* name);

// State kept per environment (never in statics): stored class constructors and whatever an
// addon puts in its typed slots. Freed when the environment goes away.
class AddonState {
 public:
  static AddonState& of(napi_env env);

  void storeConstructor(const std::string& className, Napi::Function constructor);
  // Empty when no constructor of that name was stored.
  Napi::Function constructor(napi_env env, const std::string& className);

  // A per-environment slot of type T, created on first use.
  template <class T>
  T& slot() {
    auto& entry = slots_[std::type_index(typeid(T))];
    if (!entry) entry = std::make_shared<T>();
    return *std::static_pointer_cast<T>(entry);
  }

  bool creatingInstance = false;

 private:
  std::unordered_map<std::string, Napi::FunctionReference> constructors_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> slots_;
};

struct MethodSpec {
  const char* name;
  Method method;
};

// Defines a class on `exports`. With `constructor` null, `new` from JavaScript throws
// "Class contains no `constructor`, can not new it!" and instances come only from
// `newInstance`. A given `constructor` runs only under `new`; a plain call throws
// "Class constructor cannot be invoked without `new`". Methods are writable, enumerable and
// configurable prototype members.
Napi::Function defineClass(Napi::Env env, Napi::Object exports, const char* className,
                           std::vector<MethodSpec> methods, Method constructor = nullptr);

// The native record behind an instance; `borrowed` guards against overlapping borrows.
template <class T>
struct Wrapped {
  explicit Wrapped(T v) : value(std::move(v)) {}
  T value;
  bool borrowed = false;
};

namespace detail {
void wrapFailure(napi_env env, napi_status status, const char* fullTypeName);
// Errors name the class by its JavaScript name when its constructor is missing and by its full
// type name when the host refuses the construction.
napi_value createInstance(napi_env env, const char* className, const char* fullTypeName);
// A failing comparison throws "type tag check failed"; a different tag throws
// "Value is not an instance of class `<class>`" (InvalidArg).
void checkTag(napi_env env, napi_value object, const char* className, const napi_type_tag& tag);
[[noreturn]] void unwrapFailure(napi_env env, napi_status status, const char* className);
[[noreturn]] void borrowConflict(napi_env env);
}  // namespace detail

// Creates an instance of a stored class around `value`, wraps it with a finalizer that
// destroys it and sets the class's type tag. On any failure `value` is destroyed before the
// error is thrown.
template <class T>
Napi::Object newInstance(Napi::Env env, const char* className, const char* fullTypeName,
                         const napi_type_tag& tag, T value) {
  auto record = std::make_unique<Wrapped<T>>(std::move(value));
  napi_value instance =
      detail::createInstance(env, className, fullTypeName);  // throws; record freed
  napi_status status = napi_wrap(
      env, instance, record.get(),
      [](napi_env, void* data, void*) { delete static_cast<Wrapped<T>*>(data); }, nullptr, nullptr);
  if (status != napi_ok) detail::wrapFailure(env, status, fullTypeName);
  Wrapped<T>* owned = record.release();  // the instance owns it from here
  status = napi_type_tag_object(env, instance, &tag);
  if (status != napi_ok) {
    // Take the record back so that it is destroyed now rather than left half-tagged.
    void* removed = nullptr;
    if (napi_remove_wrap(env, instance, &removed) == napi_ok) delete owned;
    detail::wrapFailure(env, status, fullTypeName);
  }
  return Napi::Object(env, instance);
}

// Exclusive access to the record of `object` for the length of a call.
template <class T>
class Borrow {
 public:
  explicit Borrow(Wrapped<T>* record) : record_(record) { record_->borrowed = true; }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() { record_->borrowed = false; }
  T& operator*() const { return record_->value; }
  T* operator->() const { return &record_->value; }

 private:
  Wrapped<T>* record_;
};

template <class T>
Borrow<T> borrowExclusive(Napi::Env env, napi_value object, const char* className,
                          const napi_type_tag& tag) {
  void* data = nullptr;
  napi_status status = napi_unwrap(env, object, &data);
  if (status != napi_ok || data == nullptr) detail::unwrapFailure(env, status, className);
  detail::checkTag(env, object, className, tag);
  auto* record = static_cast<Wrapped<T>*>(data);
  if (record->borrowed) detail::borrowConflict(env);
  return Borrow<T>(record);
}

}  // namespace vumo::napi
