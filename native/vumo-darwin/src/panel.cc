/*
 * Applies window behaviours to a panel found through a view pointer in a handle buffer, and
 * animates a window's frame. Each public function decodes the handle on the caller's thread, then
 * does all window lookup and changes inside runOnMainThread, so a DarwinError thrown there reaches
 * the caller. The panel setters also require the window's style mask to carry the nonactivating
 * bit; the frame animation does not check it.
 */
#include "panel.h"

#include "darwin_error.h"
#include "vumo/platform/window_behavior.h"
#include "window_handle.h"

namespace vumo::darwin {
namespace {

namespace p = vumo::platform;

constexpr uint64_t kNonactivatingPanelStyle = 0x80;

int64_t windowOf(uintptr_t view) {
  auto window = p::windowForView(view);
  if (!window) throw DarwinError("view has no window");
  return window->windowNumber;
}

int64_t nonactivatingPanelOf(uintptr_t view) {
  int64_t window = windowOf(view);
  if ((p::windowStyleMask(window) & kNonactivatingPanelStyle) == 0) {
    throw DarwinError("no NonactivatingPanel style");
  }
  return window;
}

}  // namespace

void setAnimationBehavior(const uint8_t* handle, size_t size, AnimationBehavior behavior) {
  uintptr_t view = requireNativeWindowHandle(handle, size);
  runOnMainThread([&] {
    // The enum's values are passed through as their underlying integers, so they must stay equal
    // to the window's own animation-behavior values.
    p::setWindowAnimationBehavior(nonactivatingPanelOf(view), static_cast<int64_t>(behavior));
  });
}

void setHidesOnDeactivate(const uint8_t* handle, size_t size, bool hides) {
  uintptr_t view = requireNativeWindowHandle(handle, size);
  runOnMainThread([&] { p::setWindowHidesOnDeactivate(nonactivatingPanelOf(view), hides); });
}

platform::Rect flipToScreen(double x, double y, double width, double height, double screenHeight) {
  // Example: y 100 and height 50 on a screen 900 high give an AppKit origin y of 900 - 100 - 50 =
  // 750.
  return {x, screenHeight - y - height, width, height};
}

void setFrameAnimated(const uint8_t* handle, size_t size, double x, double y, double width,
                      double height, double duration) {
  uintptr_t view = requireNativeWindowHandle(handle, size);
  runOnMainThread([&] {
    int64_t window = windowOf(view);
    auto screens = p::screens();
    if (screens.empty()) throw DarwinError("no screens");
    p::FrameAnimation animation;
    // The first screen's height is used as the primary screen's height for the flip.
    animation.frame = flipToScreen(x, y, width, height, screens.front().frame.height);
    animation.duration = duration;
    animation.timing = p::TimingFunction::Linear;
    animation.display = true;
    animation.animate = true;
    p::runFrameAnimation(window, animation);
  });
}

}  // namespace vumo::darwin
