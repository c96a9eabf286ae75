// Test kit: the log of posted synthetic events and the event sources behind them.
#include "vumo/platform/event_post.h"

#include "testkit.h"

namespace vumo::testkit {
namespace {

namespace p = vumo::platform;
using napi::convert;

// postedEvents() -> [{tap, type, sourceId, x, y, mouseButton, scrollUnits, wheelCount, wheel1,
// wheel2, wheel3}]
Napi::Value postedEvents(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // auto holds a local copy, so events posted while the array is built do not change it.
  auto events = p::sim::postedEvents();
  // The array is sized up front and filled by index, so index i matches position i in the log.
  Napi::Array out = Napi::Array::New(env, events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i].event;
    Napi::Object o = Napi::Object::New(env);
    o.Set("tap", events[i].tap);
    o.Set("type", e.type);
    // Cast to double so the id crosses as a plain number; ids beyond 2^53 would round.
    o.Set("sourceId", static_cast<double>(e.sourceId));
    o.Set("x", e.x);
    o.Set("y", e.y);
    o.Set("mouseButton", e.mouseButton);
    o.Set("scrollUnits", e.scrollUnits);
    o.Set("wheelCount", e.wheelCount);
    o.Set("wheel1", e.wheel1);
    o.Set("wheel2", e.wheel2);
    o.Set("wheel3", e.wheel3);
    out.Set(static_cast<uint32_t>(i), o);
  }
  return out;
}

Napi::Value eventSourcesCreated(const Napi::CallbackInfo& info) {
  // The count crosses as a double, exact up to 2^53.
  return Napi::Number::New(info.Env(), static_cast<double>(p::sim::eventSourcesCreated()));
}

// eventSource(id) -> {stateId, suppressionInterval?} | null
Napi::Value eventSource(const Napi::CallbackInfo& info) {
  // The id arrives as a JavaScript number and is cast to uint64; an unknown id yields null rather
  // than an error.
  auto source = p::sim::eventSource(static_cast<uint64_t>(convert<double>(info[0])));
  if (!source) return info.Env().Null();
  Napi::Object o = Napi::Object::New(info.Env());
  o.Set("stateId", source->stateId);
  // The property is set only when the interval exists, so JavaScript sees it absent rather than
  // null.
  if (source->suppressionInterval) o.Set("suppressionInterval", *source->suppressionInterval);
  return o;
}

Napi::Value setEventCreationFails(const Napi::CallbackInfo& info) {
  p::sim::setEventCreationFails(convert<bool>(info[0]));
  return info.Env().Undefined();
}

Registrar registrar([](Napi::Env env, Napi::Object exports) {
  napi::exportFunction(env, exports, "postedEvents", "posted_events", postedEvents);
  napi::exportFunction(env, exports, "eventSourcesCreated", "event_sources_created",
                       eventSourcesCreated);
  napi::exportFunction(env, exports, "eventSource", "event_source", eventSource);
  napi::exportFunction(env, exports, "setEventCreationFails", "set_event_creation_fails",
                       setEventCreationFails);
});

}  // namespace
}  // namespace vumo::testkit
