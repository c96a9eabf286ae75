// The simulated screens: displays, the screen-recording permission and what the screens show.
#include "vumo/platform/display.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "graphics_internal.h"
#include "vumo/platform/sim_control.h"

namespace vumo::platform {
namespace {

// The default screen: display 1 at the origin, 1440 by 900 points, scale factor 2.
const DisplayInfo kMainDisplay{1, {0, 0, 1440, 900}, 2};

struct State {
  std::mutex mutex;
  std::vector<DisplayInfo> displays{kMainDisplay};
  // Screen-capture access stays denied until a test grants it.
  bool access = false;
};

State& state() {
  static auto* s = new State();
  return *s;
}

sim::ResetRegistrar reset([] {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().displays = {kMainDisplay};
  state().access = false;
});

// Pixels across a span, rounded and at least 1. For example, 1440 points at scale 2 give 2880, and
// 0.2 points at scale 1 give 1.
uint32_t pixelExtent(double points, double scale) {
  return static_cast<uint32_t>(std::max(1.0, std::round(points * scale)));
}

}  // namespace

std::vector<DisplayInfo> activeDisplays() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().displays;
}

bool preflightScreenCaptureAccess() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().access;
}

void sim::setDisplays(std::vector<DisplayInfo> displays) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().displays = std::move(displays);
}

void sim::setScreenCaptureAccess(bool granted) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().access = granted;
}

// Blue and green hold the low bits of x and y, red their next three bits and the display.
uint32_t sim::displayPatternPixel(uint32_t displayId, uint32_t x, uint32_t y) {
  // For example, display 1 at x 300 and y 5 gives x>>8 = 1 and y>>8 = 0, so red is 1 | 0 | 64 =
  // 0x41, green is 5 and blue is 300 & 0xFF = 0x2C, which makes 0xFF41052C. Only x and y below
  // 2048 give distinct pixels.
  uint32_t red = ((x >> 8) & 7) | (((y >> 8) & 7) << 3) | ((displayId & 3) << 6);
  return 0xFF000000u | (red << 16) | ((y & 0xFF) << 8) | (x & 0xFF);
}

uint32_t sim::windowPaintColor(int64_t windowNumber) {
  auto n = static_cast<uint32_t>(windowNumber);
  // The red channel always has its top bit set. For example, window 1 gives red 0x80 | 29 = 0x9D,
  // green 0x35 and blue 0x61, which makes 0xFF9D3561.
  return 0xFF000000u | ((0x80 | (n * 29 & 0x7F)) << 16) | ((n * 53 & 0xFF) << 8) | (n * 97 & 0xFF);
}

namespace sim_screen {

// Copies the displays and the visible windows, in ascending window number. Each frame's y is
// turned into a top edge measured down from the main display's top. For example, with a main
// height of 900, a window at y 100 and height 200 gets a top of 600.
Screen snapshot() {
  Screen screen;
  screen.displays = activeDisplays();
  // With no displays the height is 0, so the converted tops come out negative or zero.
  double mainHeight = screen.displays.empty() ? 0 : screen.displays.front().bounds.height;
  for (const WindowInfo& window : platform::windows()) {
    if (!window.visible) continue;
    // Window frames count from the main display's bottom-left corner.
    Rect frame = window.frame;
    frame.y = mainHeight - (window.frame.y + window.frame.height);
    screen.windows.emplace_back(window.windowNumber, frame);
  }
  return screen;
}

bool captureAccess() { return preflightScreenCaptureAccess(); }

// Any NaN, or rectangles that do not overlap or only touch, give an empty rect. For example,
// {0,0,10,10} and {5,5,10,10} give {5,5,5,5}.
Rect intersection(const Rect& a, const Rect& b) {
  for (double value : {a.x, a.y, a.width, a.height, b.x, b.y, b.width, b.height}) {
    if (std::isnan(value)) return {};
  }
  const double left = std::max(a.x, b.x);
  const double top = std::max(a.y, b.y);
  const double right = std::min(a.x + a.width, b.x + b.width);
  const double bottom = std::min(a.y + a.height, b.y + b.height);
  // An infinite origin with an infinite size has no defined edge (NaN): empty as well.
  if (!(right > left && bottom > top)) return {};
  return {left, top, right - left, bottom - top};
}

uint32_t colorAt(const Screen& screen, const DisplayInfo& display, double x, double y,
                 const std::function<bool(int64_t)>& excluded) {
  // The windows are scanned from last to first, so the highest window number that covers the point
  // and is not excluded decides the colour.
  for (auto it = screen.windows.rbegin(); it != screen.windows.rend(); ++it) {
    const Rect& f = it->second;
    if (x >= f.x && x < f.x + f.width && y >= f.y && y < f.y + f.height && !excluded(it->first)) {
      return sim::windowPaintColor(it->first);
    }
  }
  // With no window there, the display pattern is used: the point's offset inside the display is
  // scaled, floored and clamped to the pixel grid. For example, x 10.7 at scale 2 gives column 21.
  double scale = display.scaleFactor;
  uint32_t maxX = pixelExtent(display.bounds.width, scale) - 1;
  uint32_t maxY = pixelExtent(display.bounds.height, scale) - 1;
  double px = std::floor((x - display.bounds.x) * scale);
  double py = std::floor((y - display.bounds.y) * scale);
  // The clamp moves points outside the display onto its edge pixels instead of wrapping them.
  auto column = static_cast<uint32_t>(std::clamp(px, 0.0, static_cast<double>(maxX)));
  auto row = static_cast<uint32_t>(std::clamp(py, 0.0, static_cast<double>(maxY)));
  return sim::displayPatternPixel(display.displayId, column, row);
}

}  // namespace sim_screen
}  // namespace vumo::platform
