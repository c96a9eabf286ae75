// HotkeyBinding: a global hotkey with down and up events, its keys optionally swallowed.
#include <optional>
#include <variant>

#include "classes.h"
#include "tapline/hotkey/guard.h"
#include "vumo/napi/construct.h"

namespace vumo::global_input {
namespace {

using tapline::HotkeyGuard;
using Guard = std::optional<HotkeyGuard>;

// The class name and this tag are what wrapConstructed attaches in construct and what borrow
// checks, so any change here must keep both calls using the same pair.
constexpr const char* kClassName = "HotkeyBinding";
constexpr napi_type_tag kTag = {0x5f1d6c0e9a3b4e21ULL, 0x8c47d2b6e1f09a53ULL};

// Every method goes through this exclusive borrow of the wrapped optional guard.
napi::Borrow<Guard> borrow(const Napi::CallbackInfo& info) {
  return napi::borrowExclusive<Guard>(info.Env(), info.This(), kClassName, kTag);
}

// stop leaves the optional empty, so pause, resume and status throw "binding stopped" afterwards
// instead of reaching an empty guard.
const HotkeyGuard& live(Napi::Env env, const Guard& guard) {
  if (!guard) napi::throwError(env, "binding stopped");
  return *guard;
}

// A down event carries only its type; an up event also reports heldForMs from the event.
Napi::Object eventObject(Napi::Env env, const tapline::HotkeyEvent& event) {
  Napi::Object object = Napi::Object::New(env);
  if (event.kind == tapline::HotkeyEvent::Kind::Down) {
    object.Set("type", "down");
  } else {
    object.Set("type", "up");
    object.Set("heldForMs", event.held_for_ms());
  }
  return object;
}

// new HotkeyBinding(hotkey, suppression, callback)
Napi::Value construct(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string text = napi::convert<std::string>(info[0]);
  auto suppression = napi::readEnum<tapline::Suppression>(
      info[1], "Suppression",
      {{"swallow", tapline::Suppression::Swallow}, {"pass", tapline::Suppression::Pass}});
  auto callback = napi::ThreadsafeCallback::create(env, info[2], "hotkey_binding");
  // The parse yields either a Hotkey or an error string; the string is thrown as it is, before
  // anything is registered.
  auto parsed = tapline::parse_hotkey(text);
  if (auto* error = std::get_if<std::string>(&parsed)) napi::throwError(env, *error);

  tapline::Registration registration =
      tapline::register_handler(std::get<tapline::Hotkey>(parsed), suppression);
  // A moved-from std::optional stays engaged, so the reset is what leaves the registration without
  // a guard. The pump thread then gets a registration without it, and the JavaScript object holds
  // the only guard.
  Guard guard = std::move(registration.guard);
  registration.guard.reset();
  // Each event is forwarded through the thread-safe callback to run on the JavaScript thread;
  // `ended` lets the pump return when the environment's clean-up begins.
  startPump(env, [registration = std::move(registration),
                  callback](tapline::Receiver<tapline::Signal> ended) mutable {
    tapline::hotkey_pump(
        std::move(registration),
        [callback](const tapline::HotkeyEvent& event) {
          callback->call([event](Napi::Env env, Napi::Function fn) {
            napi::callWithUncaught(env, fn, {eventObject(env, event)});
          });
        },
        std::move(ended));
  });
  napi::wrapConstructed(env, info.This(), kClassName, kTag, std::move(guard));
  return info.This();
}

Napi::Value stop(const Napi::CallbackInfo& info) {
  borrow(info)->reset();  // the pump ends at once; the handler goes quiet at its next event
  return info.Env().Undefined();
}

// pause and resume differ only in the flag sent: false for pause, true for resume.
Napi::Value pause(const Napi::CallbackInfo& info) {
  auto guard = borrow(info);
  live(info.Env(), *guard).send_control(false);
  return info.Env().Undefined();
}

Napi::Value resume(const Napi::CallbackInfo& info) {
  auto guard = borrow(info);
  live(info.Env(), *guard).send_control(true);
  return info.Env().Undefined();
}

// Returns the status name string that tapline gives for the guard's current status.
Napi::Value status(const Napi::CallbackInfo& info) {
  auto guard = borrow(info);
  return Napi::String::New(info.Env(), tapline::status_name(live(info.Env(), *guard).status()));
}

}  // namespace

void defineHotkeyBinding(Napi::Env env, Napi::Object exports) {
  napi::defineClass(env, exports, kClassName,
                    {{"pause", pause}, {"resume", resume}, {"status", status}, {"stop", stop}},
                    construct);
}

}  // namespace vumo::global_input
