// Behaviour of the host's non-activating panels, and animated window frames given in
// top-left-origin screen coordinates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vumo/platform/appkit.h"

namespace vumo::darwin {

// Values are those of the window's animation behavior.
enum class AnimationBehavior : int64_t {
  Default = 0,
  None = 2,
  DocumentWindow = 3,
  UtilityWindow = 4,
  AlertPanel = 5,
};

// Each throws DarwinError: "bad handle", "view has no window", "no NonactivatingPanel style"
// (panel functions), "no screens" (frames).
void setAnimationBehavior(const uint8_t* handle, size_t size, AnimationBehavior behavior);
void setHidesOnDeactivate(const uint8_t* handle, size_t size, bool hides);
void setFrameAnimated(const uint8_t* handle, size_t size, double x, double y, double width,
                      double height, double duration);

// The AppKit frame (origin bottom-left) of a top-left-origin rectangle on a primary screen
// `screenHeight` points high.
platform::Rect flipToScreen(double x, double y, double width, double height, double screenHeight);

}  // namespace vumo::darwin
