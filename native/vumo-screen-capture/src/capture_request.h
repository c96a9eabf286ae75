// A capture request as the worker sees it: the task record, the backend choice, the clamping of
// the rectangle to its display and the window numbers of the host's own views.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace vumo::screen_capture {

struct CaptureResult {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> data;  // BGRA, premultiplied, rows top to bottom, no padding
};

struct CaptureError {
  std::string message;
};

struct CaptureRectTask {
  std::vector<uintptr_t> excludeViews;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t displayWidth = 0;
  uint32_t displayHeight = 0;
  double scaleFactor = 1;
  double originX = 0;
  double originY = 0;
  uint32_t displayId = 0;
  std::variant<std::monostate, CaptureResult, CaptureError> outcome;
};

struct ClampedRect {
  uint64_t x = 0;
  uint64_t y = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  bool operator==(const ClampedRect&) const = default;
};

// ScreenCaptureKit when the environment forces it or the system is 14.4 or later; read afresh on
// every call.
bool prefers_screen_capture_kit();
bool screen_capture_kit_supported();

// Keeps the rectangle inside the display and at least one pixel large. The display bounds must
// be non-zero.
ClampedRect clamp_rect(int32_t x, int32_t y, uint32_t width, uint32_t height, uint32_t displayWidth,
                       uint32_t displayHeight);

// The window number of the view's window, 0 without one. Runs on the main thread, hopping there
// synchronously from any other thread.
int64_t window_number_on_main(uintptr_t view);
// The window numbers (> 0, low 32 bits) of the views' windows, in view order, duplicates kept.
std::vector<uint32_t> window_number_for_view(const std::vector<uintptr_t>& views);

}  // namespace vumo::screen_capture
