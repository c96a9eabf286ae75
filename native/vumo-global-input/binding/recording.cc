// Recording: captures a new hotkey as the user presses it, while every binding is silent.
#include <optional>

#include "classes.h"
#include "tapline/hotkey/record.h"
#include "vumo/napi/construct.h"

namespace vumo::global_input {
namespace {

using tapline::RecordingGuard;
using Guard = std::optional<RecordingGuard>;

// construct wraps the object with this name and tag, and borrow checks the same pair, so both must
// change together.
constexpr const char* kClassName = "Recording";
constexpr napi_type_tag kTag = {0x2b9e47a1c6d85f30ULL, 0xa4137e0c59b2d868ULL};

napi::Borrow<Guard> borrow(const Napi::CallbackInfo& info) {
  return napi::borrowExclusive<Guard>(info.Env(), info.This(), kClassName, kTag);
}

// Candidate and Recorded events carry the formatted hotkey; Cancelled carries only its type.
Napi::Object eventObject(Napi::Env env, const tapline::RecordingEvent& event) {
  Napi::Object object = Napi::Object::New(env);
  switch (event.kind) {
    case tapline::RecordingEvent::Kind::Candidate:
      object.Set("type", "candidate");
      object.Set("hotkey", tapline::format_hotkey(event.hotkey));
      break;
    case tapline::RecordingEvent::Kind::Recorded:
      object.Set("type", "recorded");
      object.Set("hotkey", tapline::format_hotkey(event.hotkey));
      break;
    case tapline::RecordingEvent::Kind::Cancelled:
      object.Set("type", "cancelled");
      break;
  }
  return object;
}

// new Recording(callback)
Napi::Value construct(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // The callback is set up before register_recording, so at this point no place in the
  // live-recording count is held yet.
  auto callback = napi::ThreadsafeCallback::create(env, info[0], "recording");
  // From here the guard holds this recording's place in the live-recording count; whatever
  // fails later destroys it and so gives the place back.
  tapline::RecordingRegistration registration = tapline::register_recording();
  Guard guard = std::move(registration.guard);
  // Without the reset, the moved-from optional would stay engaged inside the registration given to
  // the pump.
  registration.guard.reset();
  // std::function needs a copyable callable, and the shared_ptr keeps this capture copyable
  // whatever the registration's own copy rules; the pump moves the registration out of it.
  startPump(env, [registration =
                      std::make_shared<tapline::RecordingRegistration>(std::move(registration)),
                  callback](tapline::Receiver<tapline::Signal> ended) mutable {
    tapline::recording_pump(
        std::move(*registration),
        [callback](const tapline::RecordingEvent& event) {
          callback->call([event](Napi::Env env, Napi::Function fn) {
            napi::callWithUncaught(env, fn, {eventObject(env, event)});
          });
        },
        std::move(ended));
  });
  napi::wrapConstructed(env, info.This(), kClassName, kTag, std::move(guard));
  return info.This();
}

Napi::Value cancel(const Napi::CallbackInfo& info) {
  borrow(info)->reset();  // ends the recording's count, unless it finished already
  return info.Env().Undefined();
}

Napi::Value status(const Napi::CallbackInfo& info) {
  auto guard = borrow(info);
  // After cancel the guard is empty, and status throws "recording ended" rather than reading it.
  if (!*guard) napi::throwError(info.Env(), "recording ended");
  return Napi::String::New(info.Env(), tapline::status_name((*guard)->status()));
}

}  // namespace

void defineRecording(Napi::Env env, Napi::Object exports) {
  napi::defineClass(env, exports, kClassName, {{"cancel", cancel}, {"status", status}}, construct);
}

}  // namespace vumo::global_input
