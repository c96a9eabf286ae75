// Test kit: view trees, status items and their buttons.
#include "vumo/platform/view_tree.h"

#include "testkit.h"

namespace vumo::testkit {
namespace {

namespace p = vumo::platform;
using napi::convert;

// A BigInt gives its unsigned 64-bit value; any other value is converted as a double and cast to
// ObjectRef.
p::ObjectRef objectValue(Napi::Value value) {
  if (value.IsBigInt()) {
    bool lossless = false;
    return static_cast<p::ObjectRef>(value.As<Napi::BigInt>().Uint64Value(&lossless));
  }
  return static_cast<p::ObjectRef>(convert<double>(value));
}

p::Rect rectValue(Napi::Value value) {
  // Null or undefined gives a default Rect; otherwise missing fields are 0, so {width: 10} gives x
  // 0, y 0, width 10, height 0.
  if (value.IsUndefined() || value.IsNull()) return {};
  napi::OptionObject o(value, "Rect");
  return {o.optional<double>("x").value_or(0), o.optional<double>("y").value_or(0),
          o.optional<double>("width").value_or(0), o.optional<double>("height").value_or(0)};
}

// The inverse of rectValue, used both for button frames and for run attachments.
Napi::Object rectObject(Napi::Env env, const p::Rect& r) {
  Napi::Object o = Napi::Object::New(env);
  o.Set("x", r.x);
  o.Set("y", r.y);
  o.Set("width", r.width);
  o.Set("height", r.height);
  return o;
}

// addView(view, className, toolTip | null, frame?)
Napi::Value addView(const Napi::CallbackInfo& info) {
  std::optional<std::string> tip;
  // Null or undefined gives no tool tip; any other value must convert to a string.
  if (!info[2].IsNull() && !info[2].IsUndefined()) tip = convert<std::string>(info[2]);
  // The frame may be left out, which rectValue turns into a default Rect.
  p::sim::addView(objectValue(info[0]), convert<std::string>(info[1]), tip, rectValue(info[3]));
  return info.Env().Undefined();
}

Napi::Value addSubview(const Napi::CallbackInfo& info) {
  // Both arguments are object references, read as BigInt or number.
  p::sim::addSubview(objectValue(info[0]), objectValue(info[1]));
  return info.Env().Undefined();
}

// setContentView(windowNumber, view | null)
Napi::Value setContentView(const Napi::CallbackInfo& info) {
  std::optional<p::ObjectRef> view;
  // A null or undefined view passes an empty optional rather than a reference.
  if (!info[1].IsNull() && !info[1].IsUndefined()) view = objectValue(info[1]);
  p::sim::setContentView(convert<int64_t>(info[0]), view);
  return info.Env().Undefined();
}

// setInstanceVariable(object, name, typeEncoding, value)
Napi::Value setInstanceVariable(const Napi::CallbackInfo& info) {
  // The value is read as an object reference, like the object itself.
  p::sim::setInstanceVariable(objectValue(info[0]), convert<std::string>(info[1]),
                              convert<std::string>(info[2]), objectValue(info[3]));
  return info.Env().Undefined();
}

// addStatusItem(item, button | null)
Napi::Value addStatusItem(const Napi::CallbackInfo& info) {
  std::optional<p::ObjectRef> button;
  // A null or undefined button passes an empty optional.
  if (!info[1].IsNull() && !info[1].IsUndefined()) button = objectValue(info[1]);
  p::sim::addStatusItem(objectValue(info[0]), button);
  return info.Env().Undefined();
}

// addButton(button, title, fontSize, frame?)
Napi::Value addButton(const Napi::CallbackInfo& info) {
  // The frame may be left out, as in addView.
  p::sim::addButton(objectValue(info[0]), convert<std::string>(info[1]), convert<double>(info[2]),
                    rectValue(info[3]));
  return info.Env().Undefined();
}

// buttonState(button) -> {title, fontSize, runs, accessibilityLabel?, frame} | null
Napi::Value buttonState(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto state = p::sim::buttonState(objectValue(info[0]));
  // Returns null when the simulator has no state for the button.
  if (!state) return env.Null();
  Napi::Object out = Napi::Object::New(env);
  // `title` is the attributed title flattened to one string; its runs are listed separately below.
  out.Set("title", state->attributedTitle.string());
  out.Set("fontSize", state->fontSize);
  Napi::Array runs = Napi::Array::New(env);
  for (const auto& run : state->attributedTitle.runs) {
    Napi::Object r = Napi::Object::New(env);
    r.Set("text", run.text);
    r.Set("fontSize", run.fontSize);
    // `attachment` is only set for runs that have attachment bounds.
    if (run.attachmentBounds) r.Set("attachment", rectObject(env, *run.attachmentBounds));
    // Appending at the current length keeps runs in order.
    runs.Set(runs.Length(), r);
  }
  out.Set("runs", runs);
  // accessibilityLabel is left off the object, not set to null, when there is none.
  if (state->accessibilityLabel) out.Set("accessibilityLabel", *state->accessibilityLabel);
  out.Set("frame", rectObject(env, state->frame));
  return out;
}

Napi::Value viewFrame(const Napi::CallbackInfo& info) {
  // Reads the frame through p::viewFrame, not a simulator accessor.
  return rectObject(info.Env(), p::viewFrame(objectValue(info[0])));
}

Registrar registrar([](Napi::Env env, Napi::Object exports) {
  napi::exportFunction(env, exports, "addView", "add_view", addView);
  napi::exportFunction(env, exports, "addSubview", "add_subview", addSubview);
  napi::exportFunction(env, exports, "setContentView", "set_content_view", setContentView);
  napi::exportFunction(env, exports, "setInstanceVariable", "set_instance_variable",
                       setInstanceVariable);
  napi::exportFunction(env, exports, "addStatusItem", "add_status_item", addStatusItem);
  napi::exportFunction(env, exports, "addButton", "add_button", addButton);
  napi::exportFunction(env, exports, "buttonState", "button_state", buttonState);
  napi::exportFunction(env, exports, "viewFrame", "view_frame", viewFrame);
});

}  // namespace
}  // namespace vumo::testkit
