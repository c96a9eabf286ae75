/*
 * Routes every JavaScript call into the addon through one C++ entry point that turns thrown C++
 * exceptions into pending JavaScript errors. Functions and prototype methods carry their Method
 * pointer as callback data, and a trampoline recovers that pointer before calling invoke. Each
 * environment gets one AddonState, created on first use and freed by the host with the
 * environment, which holds persistent references to class constructors by name. createInstance
 * looks up that constructor and raises creatingInstance around napi_new_instance, the only time a
 * class without its own constructor lets `new` succeed. The detail helpers build the errors thrown
 * for tag, wrap, unwrap and borrow failures.
 */
#include "vumo/napi/addon.h"

#include <exception>

namespace vumo::napi {

// An empty Napi::Value becomes nullptr, which JavaScript receives as undefined. Every exception,
// including one from building the CallbackInfo, is caught here and left pending, so none crosses
// back into the host.
napi_value invoke(napi_env env, napi_callback_info cbinfo, Method method) {
  try {
    Napi::CallbackInfo info(env, cbinfo);
    Napi::Value result = method(info);
    return result.IsEmpty() ? nullptr : static_cast<napi_value>(result);
  } catch (...) {
    throwCurrentException(env);
  }
  return nullptr;
}

// If init throws, this returns nullptr instead of exports, and the error is left pending by
// throwCurrentException.
napi_value registerModule(napi_env env, napi_value exports, ModuleInit init) {
  try {
    init(Napi::Env(env), Napi::Object(env, exports));
    return exports;
  } catch (...) {
    throwCurrentException(env);
  }
  return nullptr;
}

namespace {

// The Method was stored as the function's data pointer by exportFunction or defineClass. If that
// data cannot be read, the call throws without reaching invoke.
napi_value trampoline(napi_env env, napi_callback_info cbinfo) {
  void* data = nullptr;
  if (napi_get_cb_info(env, cbinfo, nullptr, nullptr, nullptr, &data) != napi_ok) {
    napi_throw(env, createError(env, "Failed to initialize napi function call.", "GenericFailure"));
    return nullptr;
  }
  return invoke(env, cbinfo, reinterpret_cast<Method>(data));
}

void* methodData(Method method) { return reinterpret_cast<void*>(method); }

// A class's own constructor runs only under `new`: called as a plain function its `this` would
// be whatever the call supplied (the exports object, say), and the native record would be
// wrapped into that object and live as long as it does.
napi_value constructingTrampoline(napi_env env, napi_callback_info cbinfo) {
  napi_value newTarget = nullptr;
  void* data = nullptr;
  if (napi_get_new_target(env, cbinfo, &newTarget) != napi_ok ||
      napi_get_cb_info(env, cbinfo, nullptr, nullptr, nullptr, &data) != napi_ok) {
    napi_throw(env, createError(env, "Failed to initialize napi function call.", "GenericFailure"));
    return nullptr;
  }
  // napi_get_new_target gives nullptr for a plain call such as `Cls()`, as opposed to `new Cls()`.
  if (newTarget == nullptr) {
    napi_throw(env, createError(env, "Class constructor cannot be invoked without `new`",
                                "GenericFailure"));
    return nullptr;
  }
  return invoke(env, cbinfo, reinterpret_cast<Method>(data));
}

// This is the constructor of a class defined without one. `this` is returned unchanged only while
// createInstance has raised its flag; any other `new` throws, and unlike the other errors here it
// throws with no code.
napi_value refusingConstructor(napi_env env, napi_callback_info cbinfo) {
  napi_value self = nullptr;
  napi_get_cb_info(env, cbinfo, nullptr, nullptr, &self, nullptr);
  try {
    // Allocating the state on the first call can throw, and that exception is left pending like
    // any other.
    if (AddonState::of(env).creatingInstance) return self;
  } catch (...) {
    throwCurrentException(env);
    return nullptr;
  }
  napi_throw_error(env, nullptr, "Class contains no `constructor`, can not new it!");  // no code
  return nullptr;
}

}  // namespace

// jsName names both the function and the property; internalName appears only in the error message.
// A failure of either step throws with its status name as code.
void exportFunction(Napi::Env env, Napi::Object target, const char* jsName,
                    const char* internalName, Method method) {
  napi_value fn = nullptr;
  napi_status status =
      napi_create_function(env, jsName, NAPI_AUTO_LENGTH, trampoline, methodData(method), &fn);
  if (status == napi_ok) status = napi_set_named_property(env, target, jsName, fn);
  if (status != napi_ok) {
    throwError(env, std::string("Failed to register function `") + internalName + "`",
               statusName(status));
  }
}

Napi::Object exportNamespace(Napi::Env env, Napi::Object exports, const char* name) {
  napi_value object = nullptr;
  check(env, napi_create_object(env, &object), "Failed to create object");
  check(env, napi_set_named_property(env, exports, name, object), "Failed to define properties");
  return Napi::Object(env, object);
}

// On the first call per environment, this allocates the state and registers it as instance data,
// so the host deletes it at teardown. Later calls find the same object.
AddonState& AddonState::of(napi_env env) {
  void* data = nullptr;
  napi_get_instance_data(env, &data);
  if (data) return *static_cast<AddonState*>(data);
  auto* state = new AddonState();
  napi_set_instance_data(
      env, state, [](napi_env, void* p, void*) { delete static_cast<AddonState*>(p); }, nullptr);
  return *state;
}

// The persistent reference keeps the constructor alive for createInstance. Defining the same class
// name again replaces the earlier reference.
void AddonState::storeConstructor(const std::string& className, Napi::Function constructor) {
  constructors_[className] = Napi::Persistent(constructor);
}

// An empty Function, rather than a throw, marks a class that was never defined in this
// environment; createInstance turns it into its own error.
Napi::Function AddonState::constructor(napi_env env, const std::string& className) {
  auto it = constructors_.find(className);
  if (it == constructors_.end() || it->second.IsEmpty()) return Napi::Function();
  return it->second.Value();
}

// Each MethodSpec becomes one writable, enumerable, configurable prototype property whose data is
// its Method; for example, two specs give two descriptors that both use trampoline. The finished
// class is stored by name for createInstance.
Napi::Function defineClass(Napi::Env env, Napi::Object exports, const char* className,
                           std::vector<MethodSpec> methods, Method constructor) {
  std::vector<napi_property_descriptor> properties;
  properties.reserve(methods.size());
  for (const MethodSpec& spec : methods) {
    properties.push_back(
        {spec.name, nullptr, trampoline, nullptr, nullptr, nullptr,
         static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable),
         methodData(spec.method)});
  }
  napi_value cls = nullptr;
  napi_callback ctor = constructor ? constructingTrampoline : refusingConstructor;
  void* ctorData = constructor ? methodData(constructor) : nullptr;
  const std::string failure = std::string("Failed to define class `") + className + "`";
  check(env, napi_define_class(env, className, NAPI_AUTO_LENGTH, ctor, ctorData, 0, nullptr, &cls),
        failure);
  // Methods go on the prototype as plain functions, without a receiver check of the host's, so
  // that a foreign receiver reaches our unwrap and gets its error.
  napi_value prototype = nullptr;
  check(env, napi_get_named_property(env, cls, "prototype", &prototype), failure);
  check(env, napi_define_properties(env, prototype, properties.size(), properties.data()), failure);
  check(env, napi_set_named_property(env, exports, className, cls),
        std::string("Failed to define class `") + className + "`");
  Napi::Function fn(env, cls);
  AddonState::of(env).storeConstructor(className, fn);
  return fn;
}

namespace detail {

napi_value createInstance(napi_env env, const char* className, const char* fullTypeName) {
  AddonState& state = AddonState::of(env);
  Napi::Function ctor = state.constructor(env, className);
  if (ctor.IsEmpty()) {
    throwError(
        env, std::string("Failed to get constructor of class `") + className + "` in `ToNapiValue`",
        "InvalidArg");
  }
  napi_value instance = nullptr;
  // The flag is lowered as soon as napi_new_instance returns, before the status is checked. A
  // failed construction therefore cannot leave later `new` calls accepted.
  state.creatingInstance = true;
  napi_status status = napi_new_instance(env, ctor, 0, nullptr, &instance);
  state.creatingInstance = false;
  if (status != napi_ok) {
    throwError(env, std::string("Failed to construct class `") + fullTypeName + "`",
               statusName(status));
  }
  return instance;
}

void wrapFailure(napi_env env, napi_status status, const char* fullTypeName) {
  throwError(env, std::string("Failed to wrap native object of class `") + fullTypeName + "`",
             statusName(status));
}

// A failed check throws with the host's status. An object carrying a different tag, or no tag,
// throws InvalidArg.
void checkTag(napi_env env, napi_value object, const char* className, const napi_type_tag& tag) {
  bool matches = false;
  napi_status status = napi_check_object_type_tag(env, object, &tag, &matches);
  if (status != napi_ok) throwError(env, "type tag check failed", statusName(status));
  if (!matches) {
    throwError(env, std::string("Value is not an instance of class `") + className + "`",
               "InvalidArg");
  }
}

// A status of napi_ok is reported as InvalidArg, because there is no failing status to name.
void unwrapFailure(napi_env env, napi_status status, const char* className) {
  throwError(env,
             std::string("Failed to unwrap exclusive reference of `") + className +
                 "` type from napi value",
             status == napi_ok ? "InvalidArg" : statusName(status));
}

void borrowConflict(napi_env env) {
  throwError(env, "The same native value cannot be borrowed mutably while another borrow is active",
             "GenericFailure");
}

}  // namespace detail
}  // namespace vumo::napi
