// Displays attached to the machine and the screen-recording permission of this process.
#pragma once

#include <cstdint>
#include <vector>

#include "vumo/platform/appkit.h"

namespace vumo::platform {

struct DisplayInfo {
  uint32_t displayId = 0;
  // Global points, origin at the main display's top-left corner, y growing downwards.
  Rect bounds;
  // Pixels per point.
  double scaleFactor = 1;
};

// Active displays, the main display first.
std::vector<DisplayInfo> activeDisplays();

// Whether this process may record the screen; never prompts.
bool preflightScreenCaptureAccess();

namespace sim {
// The simulated machine starts with one 1440 x 900 point display (id 1) at scale 2, and without
// the screen-recording permission.
void setDisplays(std::vector<DisplayInfo> displays);
void setScreenCaptureAccess(bool granted);

// What the simulated screens show, as 0xAARRGGBB (straight alpha). A bare display shows a pattern
// that encodes the display and the pixel, so a test can tell which rectangle came back.
uint32_t displayPatternPixel(uint32_t displayId, uint32_t x, uint32_t y);
// Each visible window of this process covers its frame with one opaque colour.
uint32_t windowPaintColor(int64_t windowNumber);
}  // namespace sim

}  // namespace vumo::platform
