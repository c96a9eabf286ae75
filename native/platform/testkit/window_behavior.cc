// Test kit: window style and stacking, panel behaviour, animated frames, screens, the mouse
// and the cursor.
#include "vumo/platform/window_behavior.h"

#include "testkit.h"
#include "vumo/platform/cursor.h"
#include "vumo/platform/mouse.h"

namespace vumo::testkit {
namespace {

namespace p = vumo::platform;
using napi::convert;

// setScreens([{x, y, width, height}])
Napi::Value setScreens(const Napi::CallbackInfo& info) {
  // The array is rebuilt into Screen values and the whole list passed in one call.
  std::vector<p::Screen> screens;
  Napi::Array list = info[0].As<Napi::Array>();
  for (uint32_t i = 0; i < list.Length(); ++i) {
    napi::OptionObject o(list.Get(i), "Screen");
    // All four fields are required and form the Screen's first member, its rectangle.
    screens.push_back({{o.required<double>("x"), o.required<double>("y"),
                        o.required<double>("width"), o.required<double>("height")}});
  }
  p::sim::setScreens(screens);
  return info.Env().Undefined();
}

Napi::Value setWindowStyleMask(const Napi::CallbackInfo& info) {
  // The mask is read as a signed 64-bit integer and reinterpreted as unsigned, so -1 gives a mask
  // with every bit set.
  p::sim::setWindowStyleMask(convert<int64_t>(info[0]),
                             static_cast<uint64_t>(convert<int64_t>(info[1])));
  return info.Env().Undefined();
}

Napi::Value setKeyWindow(const Napi::CallbackInfo& info) {
  std::optional<int64_t> number;
  // Null or undefined passes an empty optional, so no window is given as key.
  if (!info[0].IsNull() && !info[0].IsUndefined()) number = convert<int64_t>(info[0]);
  p::sim::setKeyWindow(number);
  return info.Env().Undefined();
}

Napi::Value setWindowIgnoresMouseEvents(const Napi::CallbackInfo& info) {
  // The window number is read as a 64-bit integer and the flag as a boolean.
  p::sim::setWindowIgnoresMouseEvents(convert<int64_t>(info[0]), convert<bool>(info[1]));
  return info.Env().Undefined();
}

Napi::Value orderFront(const Napi::CallbackInfo& info) {
  // Takes a window number, read as a 64-bit integer.
  p::sim::orderFront(convert<int64_t>(info[0]));
  return info.Env().Undefined();
}

// windowBehavior(number) -> {animationBehavior, hidesOnDeactivate, changes,
// changedOnMainThread, animations: [{x, y, width, height, duration, timing}]}
Napi::Value windowBehavior(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // Unlike buttonState, this never returns null; the simulator's value is always turned into an
  // object.
  auto b = p::sim::windowBehavior(convert<int64_t>(info[0]));
  Napi::Object out = Napi::Object::New(env);
  // animationBehavior is cast to double so an enum value becomes a JavaScript number.
  out.Set("animationBehavior", Napi::Number::New(env, static_cast<double>(b.animationBehavior)));
  out.Set("hidesOnDeactivate", b.hidesOnDeactivate);
  out.Set("changes", b.changes);
  out.Set("changedOnMainThread", b.changedOnMainThread);
  Napi::Array animations = Napi::Array::New(env);
  for (const auto& a : b.animations) {
    Napi::Object o = Napi::Object::New(env);
    o.Set("x", a.frame.x);
    o.Set("y", a.frame.y);
    o.Set("width", a.frame.width);
    o.Set("height", a.frame.height);
    o.Set("duration", a.duration);
    // Only Linear maps to "linear"; every other timing value is reported as "default".
    o.Set("timing", a.timing == p::TimingFunction::Linear ? "linear" : "default");
    animations.Set(animations.Length(), o);
  }
  // The animations keep the simulator's order, since each is appended at the current length.
  out.Set("animations", animations);
  return out;
}

Napi::Value setPressedMouseButtons(const Napi::CallbackInfo& info) {
  // As with the style mask, the signed value is reinterpreted as unsigned, so negative inputs set
  // the high bits.
  p::sim::setPressedMouseButtons(static_cast<uint64_t>(convert<int64_t>(info[0])));
  return info.Env().Undefined();
}

Napi::Value setMouseLocation(const Napi::CallbackInfo& info) {
  // Two numbers, x then y, form the location.
  p::sim::setMouseLocation({convert<double>(info[0]), convert<double>(info[1])});
  return info.Env().Undefined();
}

// currentCursor() -> {name, sets, image?: {pixelWidth, pixelHeight, width, height, hotspotX,
// hotspotY}}
Napi::Value currentCursor(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto c = p::sim::currentCursor();
  Napi::Object out = Napi::Object::New(env);
  out.Set("name", c.name);
  out.Set("sets", c.sets);
  // `image` is omitted entirely when the cursor has none.
  if (c.image) {
    Napi::Object image = Napi::Object::New(env);
    image.Set("pixelWidth", c.image->pixelWidth);
    image.Set("pixelHeight", c.image->pixelHeight);
    image.Set("width", c.image->width);
    image.Set("height", c.image->height);
    // The hot spot point is flattened into hotspotX and hotspotY.
    image.Set("hotspotX", c.image->hotSpot.x);
    image.Set("hotspotY", c.image->hotSpot.y);
    out.Set("image", image);
  }
  return out;
}

// Each function is exported under a camelCase and a snake_case name.
Registrar registrar([](Napi::Env env, Napi::Object exports) {
  napi::exportFunction(env, exports, "setScreens", "set_screens", setScreens);
  napi::exportFunction(env, exports, "setWindowStyleMask", "set_window_style_mask",
                       setWindowStyleMask);
  napi::exportFunction(env, exports, "setKeyWindow", "set_key_window", setKeyWindow);
  napi::exportFunction(env, exports, "setWindowIgnoresMouseEvents",
                       "set_window_ignores_mouse_events", setWindowIgnoresMouseEvents);
  napi::exportFunction(env, exports, "orderFront", "order_front", orderFront);
  napi::exportFunction(env, exports, "windowBehavior", "window_behavior", windowBehavior);
  napi::exportFunction(env, exports, "setPressedMouseButtons", "set_pressed_mouse_buttons",
                       setPressedMouseButtons);
  napi::exportFunction(env, exports, "setMouseLocation", "set_mouse_location", setMouseLocation);
  napi::exportFunction(env, exports, "currentCursor", "current_cursor", currentCursor);
});

}  // namespace
}  // namespace vumo::testkit
