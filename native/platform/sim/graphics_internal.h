// Shared between the simulated graphics system and the simulated screens.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "vumo/platform/display.h"
#include "vumo/platform/graphics.h"

namespace vumo::platform {

class Image {
 public:
  Image(size_t width, size_t height, std::vector<uint32_t> pixels);
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  size_t width() const { return width_; }
  size_t height() const { return height_; }
  // 0xAARRGGBB, straight alpha, top row first.
  uint32_t pixel(size_t x, size_t y) const { return pixels_[y * width_ + x]; }

 private:
  size_t width_;
  size_t height_;
  std::vector<uint32_t> pixels_;
};

namespace sim_screen {

// The largest image the simulated capture services make: four times the pixels of an 8K
// display. Sizes are compared as doubles, before any conversion could overflow.
constexpr double kMaxImagePixels = 4.0 * 7680 * 4320;

// The common part of two rectangles; empty (zero size) when they do not overlap or a coordinate
// is not a number.
Rect intersection(const Rect& a, const Rect& b);
inline bool isEmpty(const Rect& r) { return !(r.width > 0 && r.height > 0); }

// What is on the screens at one moment.
struct Screen {
  std::vector<DisplayInfo> displays;
  // Visible windows of this process, back to front, in global points with a top-left origin.
  std::vector<std::pair<int64_t, Rect>> windows;
};

Screen snapshot();
bool captureAccess();
// The colour at a global point shown on `display`; windows for which `excluded` answers true
// are left out.
uint32_t colorAt(const Screen& screen, const DisplayInfo& display, double x, double y,
                 const std::function<bool(int64_t)>& excluded);

}  // namespace sim_screen
}  // namespace vumo::platform
