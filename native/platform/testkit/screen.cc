// Test kit: the simulated screens, the graphics system and the screen-capture framework.
#include "testkit.h"
#include "vumo/platform/display.h"
#include "vumo/platform/graphics.h"
#include "vumo/platform/screen_capture_kit.h"

namespace vumo::testkit {
namespace {

namespace p = vumo::platform;
using napi::convert;
using napi::OptionObject;

// setDisplays([{displayId, x, y, width, height, scaleFactor}]), main display first.
Napi::Value setDisplays(const Napi::CallbackInfo& info) {
  // The array's order is kept, so the first element stays the main display.
  Napi::Array list = info[0].As<Napi::Array>();
  std::vector<p::DisplayInfo> displays;
  for (uint32_t i = 0; i < list.Length(); ++i) {
    OptionObject options(list.Get(i), "DisplayInfo");
    p::DisplayInfo display;
    display.displayId = options.required<uint32_t>("displayId");
    // The four bounds fields are required; a missing one makes OptionObject report an error for
    // "DisplayInfo".
    display.bounds = {options.required<double>("x"), options.required<double>("y"),
                      options.required<double>("width"), options.required<double>("height")};
    // scaleFactor may be left out and then defaults to 1.
    display.scaleFactor = options.optional<double>("scaleFactor").value_or(1);
    displays.push_back(display);
  }
  p::sim::setDisplays(std::move(displays));
  return info.Env().Undefined();
}

Napi::Value setScreenCaptureAccess(const Napi::CallbackInfo& info) {
  // Takes a single boolean, passed straight to the simulator.
  p::sim::setScreenCaptureAccess(convert<bool>(info[0]));
  return info.Env().Undefined();
}

// The 0xAARRGGBB colour of a bare display's pixel.
Napi::Value displayPatternPixel(const Napi::CallbackInfo& info) {
  // The three arguments are converted to unsigned 32-bit integers and passed in order; every
  // 32-bit colour fits exactly in a JavaScript number.
  return Napi::Number::New(info.Env(), p::sim::displayPatternPixel(convert<uint32_t>(info[0]),
                                                                   convert<uint32_t>(info[1]),
                                                                   convert<uint32_t>(info[2])));
}

Napi::Value windowPaintColor(const Napi::CallbackInfo& info) {
  // The argument is read as a 64-bit integer and the simulator's colour is returned as a number.
  return Napi::Number::New(info.Env(), p::sim::windowPaintColor(convert<int64_t>(info[0])));
}

// {kind: "normal" | "error" | "nothing", errorDescription?}
p::sck::sim::Completion completion(Napi::Value value) {
  // Builds a Completion from a kind string; shared by the shareable-content and screenshot setters
  // so both accept the same shape.
  OptionObject options(value, "Completion");
  std::string kind = options.required<std::string>("kind");
  p::sck::sim::Completion out;
  // A missing errorDescription becomes an empty string, whatever the kind.
  out.errorDescription = options.optional<std::string>("errorDescription").value_or("");
  // "normal" matches no branch and keeps the kind Completion starts with; "error" and "nothing"
  // set it explicitly.
  if (kind == "error") {
    out.kind = p::sck::sim::Completion::kError;
  } else if (kind == "nothing") {
    out.kind = p::sck::sim::Completion::kNothing;
  } else if (kind != "normal") {
    // Any other kind raises an InvalidArg error that names it, e.g. "unknown completion kind
    // `fail`".
    napi::throwError(value.Env(), "unknown completion kind `" + kind + "`", "InvalidArg");
  }
  return out;
}

Napi::Value setShareableContentCompletion(const Napi::CallbackInfo& info) {
  // Parsed through completion(), so an unknown kind errors here too.
  p::sck::sim::setShareableContentCompletion(completion(info[0]));
  return info.Env().Undefined();
}

Napi::Value setScreenshotCompletion(const Napi::CallbackInfo& info) {
  p::sck::sim::setScreenshotCompletion(completion(info[0]));
  return info.Env().Undefined();
}

// setScreenshotImageSize(width, height) or setScreenshotImageSize(null)
Napi::Value setScreenshotImageSize(const Napi::CallbackInfo& info) {
  // Null or undefined clears the size; otherwise width and height are both required and passed as
  // a pair.
  if (info[0].IsNull() || info[0].IsUndefined()) {
    p::sck::sim::setScreenshotImageSize(std::nullopt);
  } else {
    p::sck::sim::setScreenshotImageSize(
        std::make_pair(convert<uint32_t>(info[0]), convert<uint32_t>(info[1])));
  }
  return info.Env().Undefined();
}

Napi::Value setBitmapContextCreationFails(const Napi::CallbackInfo& info) {
  // Takes a single boolean, passed straight to the simulator.
  p::sim::setBitmapContextCreationFails(convert<bool>(info[0]));
  return info.Env().Undefined();
}

Napi::Value liveImageCount(const Napi::CallbackInfo& info) {
  // The simulator's count is cast to double for JavaScript.
  return Napi::Number::New(info.Env(), static_cast<double>(p::sim::liveImageCount()));
}

// Each function is exported under a camelCase and a snake_case name.
Registrar registrar([](Napi::Env env, Napi::Object exports) {
  napi::exportFunction(env, exports, "setDisplays", "set_displays", setDisplays);
  napi::exportFunction(env, exports, "setScreenCaptureAccess", "set_screen_capture_access",
                       setScreenCaptureAccess);
  napi::exportFunction(env, exports, "displayPatternPixel", "display_pattern_pixel",
                       displayPatternPixel);
  napi::exportFunction(env, exports, "windowPaintColor", "window_paint_color", windowPaintColor);
  napi::exportFunction(env, exports, "setShareableContentCompletion",
                       "set_shareable_content_completion", setShareableContentCompletion);
  napi::exportFunction(env, exports, "setScreenshotCompletion", "set_screenshot_completion",
                       setScreenshotCompletion);
  napi::exportFunction(env, exports, "setScreenshotImageSize", "set_screenshot_image_size",
                       setScreenshotImageSize);
  napi::exportFunction(env, exports, "setBitmapContextCreationFails",
                       "set_bitmap_context_creation_fails", setBitmapContextCreationFails);
  napi::exportFunction(env, exports, "liveImageCount", "live_image_count", liveImageCount);
});

}  // namespace
}  // namespace vumo::testkit
