// vumo-darwin: the exports, their argument conversion and their results. The work itself is
// in src/.
#include <optional>
#include <string>

#include "activation.h"
#include "cursor.h"
#include "darwin_error.h"
#include "file_type.h"
#include "icons.h"
#include "notification_authorization.h"
#include "panel.h"
#include "status_bar.h"
#include "threadsafe_deferred.h"
#include "vumo/napi/napi.h"

namespace vumo::darwin {
namespace {

using napi::BufferView;
using napi::convert;

// Errors the work raises cross with their own code.
template <napi::Method method>
Napi::Value guarded(const Napi::CallbackInfo& info) {
  // Every export is registered through this wrapper. Only DarwinError is turned into a JavaScript
  // error carrying its message and code; any other exception leaves the wrapper as it came.
  try {
    return method(info);
  } catch (const DarwinError& error) {
    napi::throwError(info.Env(), error.message(), error.code());
  }
}

Napi::Value styleElectronItemExport(const Napi::CallbackInfo& info) {
  auto toolTip = convert<std::string>(info[0]);
  auto fontSize = convert<double>(info[1]);
  return Napi::Boolean::New(info.Env(), styleElectronItem(toolTip, fontSize));
}

Napi::Value setIconForFileExport(const Napi::CallbackInfo& info) {
  auto path = convert<std::string>(info[0]);
  auto image = convert<BufferView>(info[1]);
  // The Buffer's bytes go across as a pointer and a length, and setIconForFile's result becomes
  // the boolean returned to JavaScript.
  return Napi::Boolean::New(info.Env(), setIconForFile(path, image.data, image.size));
}

// Once the Promise exists the call returns it: a request that cannot be made (no memory for it)
// settles as a failed request does, "denied", or as a status nobody could read, "unknown".
Napi::Value requestAuthorizationExport(const Napi::CallbackInfo& info) {
  Napi::Value promise;
  // create fills `promise` for returning and gives back the handle that settles it. The callback
  // keeps its own copy of that handle, so it can settle the Promise after this call has returned.
  auto deferred = ThreadsafeDeferred::create(info.Env(), "request_authorization", promise);
  try {
    requestAuthorization(
        [deferred](bool granted) { deferred->resolve(authorizationRequestResultValue(granted)); });
  } catch (...) {
    deferred->resolve(authorizationRequestResultValue(false));
  }
  return promise;
}

Napi::Value getAuthorizationStatusExport(const Napi::CallbackInfo& info) {
  Napi::Value promise;
  // Same pattern as requestAuthorizationExport, with AuthorizationStatus::Unknown as the fallback
  // when the query cannot be started.
  auto deferred = ThreadsafeDeferred::create(info.Env(), "get_authorization_status", promise);
  try {
    getAuthorizationStatus([deferred](AuthorizationStatus status) {
      deferred->resolve(authorizationStatusValue(status));
    });
  } catch (...) {
    deferred->resolve(authorizationStatusValue(AuthorizationStatus::Unknown));
  }
  return promise;
}

Napi::Value activateExport(const Napi::CallbackInfo& info) {
  // The pid is converted as a 32-bit integer before activate is called.
  auto pid = convert<int32_t>(info[0]);
  return Napi::Boolean::New(info.Env(), activate(pid));
}

Napi::Value isActiveExport(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), isActive());
}

Napi::Value frontmostPidExport(const Napi::CallbackInfo& info) {
  auto pid = frontmostPid();
  // An absent pid reaches JavaScript as null rather than as a number.
  if (!pid) return info.Env().Null();
  return Napi::Number::New(info.Env(), *pid);
}

Napi::Value snapshotExport(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  SettingsSnapshot snapshot = settingsWindowSnapshot();
  Napi::Object result = Napi::Object::New(env);
  result.Set("state", settingsWindowStateValue(snapshot.state));
  // `frame` is set only when a frame exists. Otherwise the key is missing from the result, not
  // null.
  if (snapshot.frame) {
    Napi::Object frame = Napi::Object::New(env);
    frame.Set("x", snapshot.frame->x);
    frame.Set("y", snapshot.frame->y);
    frame.Set("width", snapshot.frame->width);
    frame.Set("height", snapshot.frame->height);
    result.Set("frame", frame);
  }
  return result;
}

Napi::Value isLeftButtonDownExport(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), isLeftButtonDown());
}

AnimationBehavior readAnimationBehavior(Napi::Value value) {
  // These strings must stay equal to the AnimationBehavior values defined in init. Any other
  // string is handled by readEnum under the type name AnimationBehavior.
  return napi::readEnum<AnimationBehavior>(value, "AnimationBehavior",
                                           {{"default", AnimationBehavior::Default},
                                            {"none", AnimationBehavior::None},
                                            {"documentWindow", AnimationBehavior::DocumentWindow},
                                            {"utilityWindow", AnimationBehavior::UtilityWindow},
                                            {"alertPanel", AnimationBehavior::AlertPanel}});
}

Napi::Value setAnimationBehaviorExport(const Napi::CallbackInfo& info) {
  // Both arguments are converted before setAnimationBehavior runs, and the call yields undefined.
  auto handle = convert<BufferView>(info[0]);
  AnimationBehavior behavior = readAnimationBehavior(info[1]);
  setAnimationBehavior(handle.data, handle.size, behavior);
  return info.Env().Undefined();
}

Napi::Value setHidesOnDeactivateExport(const Napi::CallbackInfo& info) {
  auto handle = convert<BufferView>(info[0]);
  auto hides = convert<bool>(info[1]);
  setHidesOnDeactivate(handle.data, handle.size, hides);
  return info.Env().Undefined();
}

// A required Buffer field of an option object, read once with the option object's errors; the
// caller locates its bytes only once no more JavaScript can run.
Napi::Value requiredBuffer(Napi::Env env, napi::OptionObject& options, const char* field) {
  // A null napi_value means the field is absent, and it is reported as "Missing field `png`" with
  // the code InvalidArg.
  napi_value value = options.get(field);
  if (value == nullptr) {
    napi::throwError(env, std::string("Missing field `") + field + "`", "InvalidArg");
  }
  BufferView bytes;
  // A wrong type keeps tryConvert's message, adds where it happened, as in "… on
  // HoverCursorImage.png", and uses the status name as the error code.
  if (auto failure = napi::tryConvert(env, value, bytes)) {
    napi::throwError(env, failure->message + " on " + options.typeName() + "." + field,
                     napi::statusName(failure->status));
  }
  // Only the value is returned. The BufferView filled here is dropped, because the bytes it points
  // at could be detached by later getters.
  return Napi::Value(env, value);
}

Napi::Value applyToUnfocusedWindowExport(const Napi::CallbackInfo& info) {
  convert<BufferView>(info[0]);  // checked in argument order; its bytes are located below
  // These are the same strings as the HoverCursorKind enum defined in init.
  HoverCursorKind kind = napi::readEnum<HoverCursorKind>(info[1], "HoverCursorKind",
                                                         {{"default", HoverCursorKind::Default},
                                                          {"pointer", HoverCursorKind::Pointer},
                                                          {"text", HoverCursorKind::Text},
                                                          {"grab", HoverCursorKind::Grab},
                                                          {"grabbing", HoverCursorKind::Grabbing},
                                                          {"custom", HoverCursorKind::Custom}});
  std::optional<HoverCursorImage> image;
  // png holds the raw field value until the Buffer's bytes can be located.
  Napi::Value png;
  // undefined or null means no custom image. Any other value must be an object with png, width,
  // height, hotspotX and hotspotY, read in that order.
  if (!info[2].IsUndefined() && !info[2].IsNull()) {
    napi::OptionObject options(info[2], "HoverCursorImage");
    HoverCursorImage read;
    png = requiredBuffer(info.Env(), options, "png");
    read.width = options.required<double>("width");
    read.height = options.required<double>("height");
    read.hotspotX = options.required<double>("hotspotX");
    read.hotspotY = options.required<double>("hotspotY");
    image = read;
  }
  // The getters of the image fields run JavaScript, which may detach a Buffer read before them:
  // the bytes are located only now, when nothing can run in between.
  auto handle = convert<BufferView>(info[0]);
  if (image) {
    // png was only checked when it was read; its bytes are located here for the same reason as the
    // handle's.
    auto bytes = convert<BufferView>(png);
    image->png = bytes.data;
    image->size = bytes.size;
  }
  // image stays empty when no image object was given.
  return Napi::Boolean::New(info.Env(),
                            applyToUnfocusedWindow(handle.data, handle.size, kind, image));
}

Napi::Value setFrameAnimatedExport(const Napi::CallbackInfo& info) {
  // The six arguments come in a fixed order: handle, x, y, width, height and duration.
  auto handle = convert<BufferView>(info[0]);
  auto x = convert<double>(info[1]);
  auto y = convert<double>(info[2]);
  auto width = convert<double>(info[3]);
  auto height = convert<double>(info[4]);
  auto duration = convert<double>(info[5]);
  setFrameAnimated(handle.data, handle.size, x, y, width, height, duration);
  return info.Env().Undefined();
}

Napi::Value dataUrlExport(const Napi::CallbackInfo& info) {
  auto path = convert<std::string>(info[0]);
  auto url = iconDataUrl(path);
  // A path with no icon URL gives null to JavaScript.
  if (!url) return info.Env().Null();
  return Napi::String::New(info.Env(), *url);
}

Napi::Value conformsToExport(const Napi::CallbackInfo& info) {
  auto path = convert<std::string>(info[0]);
  auto typeIdentifier = convert<std::string>(info[1]);
  return Napi::Boolean::New(info.Env(), conformsTo(path, typeIdentifier));
}

// The namespace object of that name, created once (an existing object is reused).
Napi::Object namespaceObject(Napi::Env env, Napi::Object exports, const char* name) {
  napi_value existing = nullptr;
  bool has = false;
  // An existing property is reused only if every call succeeds and its value is an object. A
  // missing, unreadable or non-object property falls through to exportNamespace.
  if (napi_has_named_property(env, exports, name, &has) == napi_ok && has &&
      napi_get_named_property(env, exports, name, &existing) == napi_ok) {
    napi_valuetype type;
    if (napi_typeof(env, existing, &type) == napi_ok && type == napi_object) {
      return Napi::Object(env, existing);
    }
  }
  return napi::exportNamespace(env, exports, name);
}

void exportIn(Napi::Env env, Napi::Object exports, const char* space, const char* jsName,
              const char* internalName, napi::Method method) {
  // The namespace is looked up on every export, so later exports join the object the first one
  // created; notification, for example, receives both authorization functions.
  napi::exportFunction(env, namespaceObject(env, exports, space), jsName, internalName, method);
}

void init(Napi::Env env, Napi::Object exports) {
  // Binding the main queue comes first, before any function is exported.
  napi::bindMainQueue(env);
  // Each export has a JavaScript name and a separate internal name, and is wrapped in guarded so
  // that a DarwinError crosses as a coded error.
  exportIn(env, exports, "statusBar", "styleElectronItem", "style_electron_item",
           guarded<styleElectronItemExport>);
  exportIn(env, exports, "folderIcon", "setIconForFile", "set_icon_for_file",
           guarded<setIconForFileExport>);
  // String enums are set on exports itself, beside the namespaces. The AnimationBehavior and
  // HoverCursorKind values are the same strings their readEnum tables accept.
  napi::defineStringEnum(env, exports, "AuthorizationStatus",
                         {{"NotDetermined", "notDetermined"},
                          {"Denied", "denied"},
                          {"Authorized", "authorized"},
                          {"Provisional", "provisional"},
                          {"Unknown", "unknown"}});
  exportIn(env, exports, "notification", "requestAuthorization", "request_authorization",
           guarded<requestAuthorizationExport>);
  exportIn(env, exports, "notification", "getAuthorizationStatus", "get_authorization_status",
           guarded<getAuthorizationStatusExport>);
  napi::defineStringEnum(env, exports, "AuthorizationRequestResult",
                         {{"Granted", "granted"}, {"Denied", "denied"}});
  exportIn(env, exports, "appActivation", "activate", "activate", guarded<activateExport>);
  exportIn(env, exports, "appActivation", "isActive", "is_active", guarded<isActiveExport>);
  exportIn(env, exports, "appActivation", "frontmostPid", "frontmost_pid",
           guarded<frontmostPidExport>);
  exportIn(env, exports, "settingsWindow", "snapshot", "snapshot", guarded<snapshotExport>);
  napi::defineStringEnum(
      env, exports, "SettingsWindowState",
      {{"NotRunning", "notRunning"}, {"Inactive", "inactive"}, {"Active", "active"}});
  exportIn(env, exports, "mouse", "isLeftButtonDown", "is_left_button_down",
           guarded<isLeftButtonDownExport>);
  napi::defineStringEnum(env, exports, "AnimationBehavior",
                         {{"Default", "default"},
                          {"None", "none"},
                          {"DocumentWindow", "documentWindow"},
                          {"UtilityWindow", "utilityWindow"},
                          {"AlertPanel", "alertPanel"}});
  exportIn(env, exports, "panel", "setAnimationBehavior", "set_animation_behavior",
           guarded<setAnimationBehaviorExport>);
  exportIn(env, exports, "panel", "setHidesOnDeactivate", "set_hides_on_deactivate",
           guarded<setHidesOnDeactivateExport>);
  napi::defineStringEnum(env, exports, "HoverCursorKind",
                         {{"Default", "default"},
                          {"Pointer", "pointer"},
                          {"Text", "text"},
                          {"Grab", "grab"},
                          {"Grabbing", "grabbing"},
                          {"Custom", "custom"}});
  exportIn(env, exports, "cursor", "applyToUnfocusedWindow", "apply_to_unfocused_window",
           guarded<applyToUnfocusedWindowExport>);
  exportIn(env, exports, "window", "setFrameAnimated", "set_frame_animated",
           guarded<setFrameAnimatedExport>);
  exportIn(env, exports, "appIcon", "dataUrl", "data_url", guarded<dataUrlExport>);
  exportIn(env, exports, "fileType", "conformsTo", "conforms_to", guarded<conformsToExport>);
}

}  // namespace
}  // namespace vumo::darwin

// Registers init as the module's initializer.
VUMO_NAPI_MODULE(vumo::darwin::init)
