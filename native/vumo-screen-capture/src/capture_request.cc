/*
 * Prepares a capture for the worker in three ways. It chooses the backend from an environment
 * override or the system version, and clamps the requested pixel rectangle to its display. It also
 * turns the host's view pointers into window numbers, looked up on the main thread.
 */
#include "capture_request.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "vumo/platform/appkit.h"
#include "vumo/platform/dispatch.h"
#include "vumo/platform/system.h"

namespace vumo::screen_capture {

bool screen_capture_kit_supported() {
  platform::OperatingSystemVersion version = platform::operatingSystemVersion();
  // Minor above 3 on 14 means 14.4 or later: 14.3 gives false, 14.4 and 15.0 give true.
  return version.majorVersion > 14 || (version.majorVersion == 14 && version.minorVersion > 3);
}

bool prefers_screen_capture_kit() {
  // Only the two exact spellings force a backend; anything else leaves it to the system.
  if (const char* value = std::getenv("VUMO_SCREEN_CAPTURE_BACKEND")) {
    std::string_view backend(value);
    if (backend == "sck") return true;
    if (backend == "cgwindowlist") return false;
  }
  return screen_capture_kit_supported();
}

ClampedRect clamp_rect(int32_t x, int32_t y, uint32_t width, uint32_t height, uint32_t displayWidth,
                       uint32_t displayHeight) {
  const int64_t dw = displayWidth;
  const int64_t dh = displayHeight;
  // On a 200 x 300 display, x -5, y 100, width 0, height 500 give x 0, y 100, width 1 and height
  // min(500, 300 - 100) = 200. int64 keeps dw - cx from wrapping.
  const int64_t cx = x < 0 ? 0 : std::min<int64_t>(x, dw - 1);
  const int64_t cy = y < 0 ? 0 : std::min<int64_t>(y, dh - 1);
  const int64_t cw = width == 0 ? 1 : std::min<int64_t>(width, dw - cx);
  const int64_t ch = height == 0 ? 1 : std::min<int64_t>(height, dh - cy);
  return {static_cast<uint64_t>(cx), static_cast<uint64_t>(cy), static_cast<uint64_t>(cw),
          static_cast<uint64_t>(ch)};
}

int64_t window_number_on_main(uintptr_t view) {
  int64_t number = 0;
  // Without a main loop to run it (the host is going away) the view counts as windowless.
  platform::MainQueue::runSync([&] {
    if (auto window = platform::windowForView(view)) number = window->windowNumber;
  });
  return number;
}

std::vector<uint32_t> window_number_for_view(const std::vector<uintptr_t>& views) {
  std::vector<uint32_t> numbers;
  for (uintptr_t view : views) {
    int64_t number = window_number_on_main(view);
    if (number > 0) numbers.push_back(static_cast<uint32_t>(number));
  }
  return numbers;
}

}  // namespace vumo::screen_capture
