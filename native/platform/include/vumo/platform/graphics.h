// Images, bitmap contexts and the window-list capture service of the graphics system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vumo/platform/appkit.h"

namespace vumo::platform {

// An immutable image; shared ownership stands for retain and release.
class Image;
using ImageRef = std::shared_ptr<const Image>;

size_t imageGetWidth(const Image& image);
size_t imageGetHeight(const Image& image);

class ColorSpace;
std::shared_ptr<ColorSpace> colorSpaceCreateDeviceRGB();

// Bitmap layout flags and blend modes, with the graphics system's values.
constexpr uint32_t kImageAlphaPremultipliedLast = 1;
constexpr uint32_t kImageAlphaPremultipliedFirst = 2;
constexpr uint32_t kBitmapByteOrder32Little = 2 << 12;
constexpr int kBlendModeNormal = 0;
constexpr int kBlendModeCopy = 17;

// Draws into caller-owned memory. Coordinates have their origin at the bottom-left corner; the
// first row in memory is the top row.
class BitmapContext;
struct BitmapContextRelease {
  void operator()(BitmapContext* context) const;
};
using BitmapContextRef = std::unique_ptr<BitmapContext, BitmapContextRelease>;
// Null when the layout is not supported or does not fit the memory described.
BitmapContextRef bitmapContextCreate(void* data, size_t width, size_t height,
                                     size_t bitsPerComponent, size_t bytesPerRow,
                                     const ColorSpace* space, uint32_t bitmapInfo);
void contextSetBlendMode(BitmapContext& context, int mode);
void contextDrawImage(BitmapContext& context, Rect rect, const Image& image);

// Window-list capture options, with the graphics system's values.
constexpr uint32_t kWindowListOptionOnScreenOnly = 1;
constexpr uint32_t kNullWindowID = 0;
constexpr uint32_t kWindowImageBestResolution = 8;

// A composite of the windows in `screenBounds` (global points, top-left origin); null when the
// service refuses, as it does without the screen-recording permission.
ImageRef windowListCreateImage(Rect screenBounds, uint32_t listOption, uint32_t windowId,
                               uint32_t imageOption);

namespace sim {
// An image of `width` x `height` pixels, 0xAARRGGBB with straight alpha, top row first.
ImageRef createImage(size_t width, size_t height, std::vector<uint32_t> pixels);
// Images not yet released, so tests can see that every path lets go of its images.
size_t liveImageCount();
// Makes bitmapContextCreate fail, as it does when the system is out of resources.
void setBitmapContextCreationFails(bool fails);
}  // namespace sim

}  // namespace vumo::platform
