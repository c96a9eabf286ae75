// Test kit: the simulated keyboard. Tests type key events and read which of them reached the
// applications.
#include "vumo/platform/event_tap.h"

#include "testkit.h"

namespace vumo::testkit {
namespace {

namespace p = vumo::platform;
using napi::convert;
using napi::OptionObject;

// Maps the three accepted names to the platform's event codes; any other name, such as "press", is
// reported through throwError with code InvalidArg.
uint32_t eventType(Napi::Env env, const std::string& name) {
  if (name == "down") return p::kEventKeyDown;
  if (name == "up") return p::kEventKeyUp;
  if (name == "flagsChanged") return p::kEventFlagsChanged;
  napi::throwError(env, "unknown key event type `" + name + "`", "InvalidArg");
}

// Inverse of eventType for the log; any code other than key down or key up reads as
// "flagsChanged".
const char* eventTypeName(uint32_t type) {
  switch (type) {
    case p::kEventKeyDown:
      return "down";
    case p::kEventKeyUp:
      return "up";
    default:
      return "flagsChanged";
  }
}

// postKeyEvent({type: "down" | "up" | "flagsChanged", keycode, flags?, repeat?}) -> passed
Napi::Value postKeyEvent(const Napi::CallbackInfo& info) {
  OptionObject options(info[0], "KeyEvent");
  p::KeyboardEvent event;
  event.type = eventType(info.Env(), options.required<std::string>("type"));
  // Read as 32 bits, then narrowed to 16, so keycode 65548 arrives as 12.
  event.keycode = static_cast<uint16_t>(options.required<uint32_t>("keycode"));
  // flags is read as a double so wide flag masks survive the crossing, then cast to the platform
  // flag type; absent means 0.
  event.flags = static_cast<p::EventFlags>(options.optional<double>("flags").value_or(0));
  // autorepeat is stored as 1 or 0; repeat defaults to false.
  event.autorepeat = options.optional<bool>("repeat").value_or(false) ? 1 : 0;
  // Returns the simulator's answer, which the test reads as whether the event passed.
  return Napi::Boolean::New(info.Env(), p::sim::postKeyboardEvent(event));
}

// takePostedKeyEvents() -> [{type, keycode, flags, repeat, passed}]
Napi::Value takePostedKeyEvents(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // auto holds the result by value; each posted event becomes one item carrying its passed flag.
  auto posted = p::sim::takePostedKeyboardEvents();
  Napi::Array out = Napi::Array::New(env, posted.size());
  for (size_t i = 0; i < posted.size(); ++i) {
    Napi::Object item = Napi::Object::New(env);
    // Names go through eventTypeName, so they match the strings postKeyEvent accepts.
    item.Set("type", eventTypeName(posted[i].event.type));
    item.Set("keycode", posted[i].event.keycode);
    item.Set("flags", static_cast<double>(posted[i].event.flags));
    // Any nonzero autorepeat reads as true.
    item.Set("repeat", posted[i].event.autorepeat != 0);
    item.Set("passed", posted[i].passed);
    out.Set(static_cast<uint32_t>(i), item);
  }
  return out;
}

Napi::Value setKeyState(const Napi::CallbackInfo& info) {
  // The keycode is narrowed to 16 bits as in postKeyEvent.
  p::sim::setKeyState(static_cast<uint16_t>(convert<uint32_t>(info[0])), convert<bool>(info[1]));
  return info.Env().Undefined();
}

Napi::Value setFlagsState(const Napi::CallbackInfo& info) {
  p::sim::setFlagsState(static_cast<p::EventFlags>(convert<double>(info[0])));
  return info.Env().Undefined();
}

// disableEventTaps("timeout" | "userInput")
Napi::Value disableEventTaps(const Napi::CallbackInfo& info) {
  std::string reason = convert<std::string>(info[0]);
  // Only these two reasons are accepted; any other string is rejected with an InvalidArg error.
  if (reason != "timeout" && reason != "userInput") {
    napi::throwError(info.Env(), "unknown disable reason `" + reason + "`", "InvalidArg");
  }
  // Each accepted string maps to its platform disable reason.
  p::sim::disableEventTaps(reason == "timeout" ? p::kEventTapDisabledByTimeout
                                               : p::kEventTapDisabledByUserInput);
  return info.Env().Undefined();
}

Napi::Value eventTapCreateAttempts(const Napi::CallbackInfo& info) {
  // The count crosses as a double.
  return Napi::Number::New(info.Env(), static_cast<double>(p::sim::eventTapCreateAttempts()));
}

Napi::Value liveEventTapCount(const Napi::CallbackInfo& info) {
  // The count crosses as a double.
  return Napi::Number::New(info.Env(), static_cast<double>(p::sim::liveEventTapCount()));
}

Registrar registrar([](Napi::Env env, Napi::Object exports) {
  napi::exportFunction(env, exports, "postKeyEvent", "post_key_event", postKeyEvent);
  napi::exportFunction(env, exports, "takePostedKeyEvents", "take_posted_key_events",
                       takePostedKeyEvents);
  napi::exportFunction(env, exports, "setKeyState", "set_key_state", setKeyState);
  napi::exportFunction(env, exports, "setFlagsState", "set_flags_state", setFlagsState);
  napi::exportFunction(env, exports, "disableEventTaps", "disable_event_taps", disableEventTaps);
  napi::exportFunction(env, exports, "eventTapCreateAttempts", "event_tap_create_attempts",
                       eventTapCreateAttempts);
  napi::exportFunction(env, exports, "liveEventTapCount", "live_event_tap_count",
                       liveEventTapCount);
});

}  // namespace
}  // namespace vumo::testkit
