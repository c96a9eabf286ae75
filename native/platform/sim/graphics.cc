// The simulated graphics system: images, bitmap contexts that draw premultiplied pixels, and
// the window-list capture over the simulated screens.
#include "vumo/platform/graphics.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>

#include "graphics_internal.h"
#include "vumo/platform/sim_control.h"

namespace vumo::platform {
namespace {

// Counts Image objects alive: the constructor adds one and the destructor removes one, and
// sim::liveImageCount reads it.
std::atomic<size_t> liveImages{0};
std::atomic<bool> contextCreationFails{false};

// The simulator reset turns off forced context failure; liveImages is left alone because images
// may still be alive.
sim::ResetRegistrar reset([] { contextCreationFails = false; });

// Rounds to the nearest value: channel 255 at alpha 128 gives (32640 + 127) / 255 = 128, and
// channel 100 at alpha 128 gives 12927 / 255 = 50.
uint8_t premultiply(uint32_t channel, uint32_t alpha) {
  return static_cast<uint8_t>((channel * alpha + 127) / 255);
}

}  // namespace

Image::Image(size_t width, size_t height, std::vector<uint32_t> pixels)
    : width_(width), height_(height), pixels_(std::move(pixels)) {
  // Pads with zero pixels or truncates, so pixel() stays inside the vector whatever size was
  // passed in.
  pixels_.resize(width_ * height_);
  ++liveImages;
}

Image::~Image() { --liveImages; }

size_t imageGetWidth(const Image& image) { return image.width(); }
size_t imageGetHeight(const Image& image) { return image.height(); }

// Carries no data; bitmapContextCreate only checks that one is given.
class ColorSpace {};

std::shared_ptr<ColorSpace> colorSpaceCreateDeviceRGB() { return std::make_shared<ColorSpace>(); }

// Draws into memory owned by the caller, which must outlive the context; the context never frees
// it.
class BitmapContext {
 public:
  BitmapContext(uint8_t* data, size_t width, size_t height, size_t bytesPerRow, bool bgra)
      : data_(data), width_(width), height_(height), bytesPerRow_(bytesPerRow), bgra_(bgra) {}

  void setBlendMode(int mode) { blendMode_ = mode; }

  // Nearest-pixel sampling: enough for the whole-image draws the system makes.
  void draw(Rect rect, const Image& image) {
    // An empty or inverted rectangle, or an image with no pixels, draws nothing.
    if (rect.width <= 0 || rect.height <= 0 || image.width() == 0 || image.height() == 0) return;
    for (size_t row = 0; row < height_; ++row) {
      // Row 0 is the top of the buffer, while rect is in bottom-left coordinates; with a height of
      // 4, row 0 samples at y = 3.5 and row 3 at y = 0.5.
      double y = static_cast<double>(height_ - row) - 0.5;  // bottom-left origin
      if (y < rect.y || y >= rect.y + rect.height) continue;
      // The top of the rectangle maps to image row 0: with rect y 0, height 4 and an image 2 rows
      // high, y = 3.5 gives (4 − 3.5) / 4 × 2 = 0.25, so row 0, and y = 0.5 gives 1.75, so row 1.
      auto sourceRow = static_cast<size_t>((rect.y + rect.height - y) / rect.height *
                                           static_cast<double>(image.height()));
      // Clamps the row that rounding could push just past the last one at the rectangle's edge.
      sourceRow = std::min(sourceRow, image.height() - 1);
      for (size_t column = 0; column < width_; ++column) {
        double x = static_cast<double>(column) + 0.5;
        if (x < rect.x || x >= rect.x + rect.width) continue;
        auto sourceColumn =
            static_cast<size_t>((x - rect.x) / rect.width * static_cast<double>(image.width()));
        sourceColumn = std::min(sourceColumn, image.width() - 1);
        blend(data_ + row * bytesPerRow_ + column * 4, image.pixel(sourceColumn, sourceRow));
      }
    }
  }

 private:
  // Normal mode composites the premultiplied source over the destination; copy mode stores the
  // source and ignores what was there.
  void blend(uint8_t* out, uint32_t argb) {
    uint32_t a = argb >> 24;
    uint8_t source[4];  // premultiplied r, g, b, a
    source[0] = premultiply((argb >> 16) & 0xFF, a);
    source[1] = premultiply((argb >> 8) & 0xFF, a);
    source[2] = premultiply(argb & 0xFF, a);
    source[3] = static_cast<uint8_t>(a);
    // Memory order of the two layouts: b, g, r, a or r, g, b, a.
    const int order[4] = {bgra_ ? 2 : 0, 1, bgra_ ? 0 : 2, 3};
    for (int i = 0; i < 4; ++i) {
      uint8_t value = source[order[i]];
      if (blendMode_ != kBlendModeCopy) {
        // Adds the destination scaled by (255 − a) / 255, rounded; with a = 255 the destination
        // drops out entirely, and with a = 0 it stays unchanged.
        value = static_cast<uint8_t>(value + (out[i] * (255 - a) + 127) / 255);
      }
      out[i] = value;
    }
  }

  uint8_t* data_;
  size_t width_;
  size_t height_;
  size_t bytesPerRow_;
  bool bgra_;
  int blendMode_ = kBlendModeNormal;
};

void BitmapContextRelease::operator()(BitmapContext* context) const { delete context; }

// Only 8-bit components are accepted, with at least 4 bytes per pixel in each row, and only two
// layouts: premultiplied-first little-endian, stored b, g, r, a, or premultiplied-last, stored r,
// g, b, a.
BitmapContextRef bitmapContextCreate(void* data, size_t width, size_t height,
                                     size_t bitsPerComponent, size_t bytesPerRow,
                                     const ColorSpace* space, uint32_t bitmapInfo) {
  if (contextCreationFails || data == nullptr || space == nullptr || bitsPerComponent != 8 ||
      width == 0 || height == 0 || bytesPerRow / 4 < width) {
    return nullptr;
  }
  bool bgra = bitmapInfo == (kBitmapByteOrder32Little | kImageAlphaPremultipliedFirst);
  if (!bgra && bitmapInfo != kImageAlphaPremultipliedLast) return nullptr;
  return BitmapContextRef(
      new BitmapContext(static_cast<uint8_t*>(data), width, height, bytesPerRow, bgra));
}

void contextSetBlendMode(BitmapContext& context, int mode) { context.setBlendMode(mode); }

void contextDrawImage(BitmapContext& context, Rect rect, const Image& image) {
  context.draw(rect, image);
}

ImageRef windowListCreateImage(Rect bounds, uint32_t listOption, uint32_t windowId,
                               uint32_t imageOption) {
  // Written as !(x > 0) so a size that is not a number also gives no image, as a non-positive size
  // does.
  if (!sim_screen::captureAccess() || !(bounds.width > 0) || !(bounds.height > 0)) return nullptr;
  sim_screen::Screen screen = sim_screen::snapshot();
  auto contains = [](const Rect& r, double x, double y) {
    return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
  };
  auto overlaps = [](const Rect& a, const Rect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
  };
  // Best resolution: the densest display under the rectangle decides the pixel size.
  double scale = 1;
  // Without the best-resolution option, or when no display overlaps the rectangle, the scale stays
  // 1 point per pixel.
  if (imageOption & kWindowImageBestResolution) {
    for (const auto& display : screen.displays) {
      if (overlaps(display.bounds, bounds)) scale = std::max(scale, display.scaleFactor);
    }
  }
  // The window server makes no image it could not hold, as for a rectangle of billions of
  // points: the sizes are checked as doubles, before any conversion could overflow.
  const double pixelWidth = std::round(bounds.width * scale);
  const double pixelHeight = std::round(bounds.height * scale);
  // The limit is applied to the whole requested rectangle, even though the image drawn below may
  // cover only part of it.
  if (!(pixelWidth >= 1 && pixelHeight >= 1 &&
        pixelWidth * pixelHeight <= sim_screen::kMaxImagePixels)) {
    return nullptr;
  }
  // Of the rectangle it draws what the displays show: the box around its parts on each of them,
  // and no image when none shows any of it.
  Rect shown;
  // Joins the visible parts into one bounding box: a rectangle spanning two displays placed side
  // by side gives one box across both, and any gap between displays inside that box stays
  // transparent.
  for (const auto& display : screen.displays) {
    Rect part = sim_screen::intersection(bounds, display.bounds);
    if (sim_screen::isEmpty(part)) continue;
    if (sim_screen::isEmpty(shown)) {
      shown = part;
      continue;
    }
    const double right = std::max(shown.x + shown.width, part.x + part.width);
    const double bottom = std::max(shown.y + shown.height, part.y + part.height);
    shown.x = std::min(shown.x, part.x);
    shown.y = std::min(shown.y, part.y);
    shown.width = right - shown.x;
    shown.height = bottom - shown.y;
  }
  if (sim_screen::isEmpty(shown)) return nullptr;
  // Rounding could give 0 for a sliver narrower than half a pixel, so each side is at least 1
  // pixel.
  const auto width = static_cast<size_t>(std::max(1.0, std::round(shown.width * scale)));
  const auto height = static_cast<size_t>(std::max(1.0, std::round(shown.height * scale)));
  std::vector<uint32_t> pixels;
  try {
    pixels.assign(width * height, 0);
  } catch (const std::bad_alloc&) {
    return nullptr;  // as the window server answers when it cannot make the image
  }
  // The capture leaves no window out.
  auto none = [](int64_t) { return false; };
  for (size_t row = 0; row < height; ++row) {
    // Samples at the centre of each output pixel, mapped back into the shown box.
    double y = shown.y + (static_cast<double>(row) + 0.5) * shown.height / height;
    for (size_t column = 0; column < width; ++column) {
      double x = shown.x + (static_cast<double>(column) + 0.5) * shown.width / width;
      for (const auto& display : screen.displays) {
        // The first display containing the point gives its colour; a point on no display stays 0.
        if (contains(display.bounds, x, y)) {
          pixels[row * width + column] = sim_screen::colorAt(screen, display, x, y, none);
          break;
        }
      }
    }
  }
  return std::make_shared<const Image>(width, height, std::move(pixels));
}

ImageRef sim::createImage(size_t width, size_t height, std::vector<uint32_t> pixels) {
  return std::make_shared<const Image>(width, height, std::move(pixels));
}

size_t sim::liveImageCount() { return liveImages.load(); }

void sim::setBitmapContextCreationFails(bool fails) { contextCreationFails = fails; }

}  // namespace vumo::platform
