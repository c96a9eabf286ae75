/*
 * Sets the cursor over a visible window of the host that is not key, and only from the main
 * thread. applyToUnfocusedWindow resolves the handle to a window and checks that it is the one
 * under the mouse. It then picks a system cursor, or for Custom checks the image with
 * cursorImageWithinLimits before decoding it.
 */
#include "cursor.h"

#include <cmath>

#include "darwin_error.h"
#include "image.h"
#include "vumo/platform/cursor.h"
#include "vumo/platform/dispatch.h"
#include "vumo/platform/mouse.h"
#include "vumo/platform/window_behavior.h"
#include "window_handle.h"

namespace vumo::darwin {
namespace {

namespace p = vumo::platform;

constexpr size_t kMaxImageBytes = 0x80000;
constexpr double kMaxSide = 128;
// A cursor of at most 128 points needs no more than 1024 by 1024 pixels' worth of image, even at
// eight times its size; more is refused like an undecodable image, before it is decoded.
constexpr uint64_t kMaxImagePixels = uint64_t{1024} * 1024;

}  // namespace

bool cursorImageWithinLimits(const HoverCursorImage& image) {
  if (image.size > kMaxImageBytes) return false;
  // NaN or infinite sizes and hot spots are refused before the range checks.
  if (!std::isfinite(image.width) || !std::isfinite(image.height) ||
      !std::isfinite(image.hotspotX) || !std::isfinite(image.hotspotY)) {
    return false;
  }
  if (!(image.width > 0 && image.width <= kMaxSide && image.height > 0 &&
        image.height <= kMaxSide)) {
    return false;
  }
  // The hot spot must lie inside the image: for a cursor 32 points wide, hotspotX 31.5 passes and
  // 32 fails.
  return image.hotspotX >= 0 && image.hotspotX < image.width && image.hotspotY >= 0 &&
         image.hotspotY < image.height;
}

bool applyToUnfocusedWindow(const uint8_t* handle, size_t size, HoverCursorKind kind,
                            const std::optional<HoverCursorImage>& image) {
  // Checked before the handle is read, so a call off the main thread throws even when the handle
  // is bad too.
  if (!p::isMainThread()) throw DarwinError("cursor requires the main thread");
  uintptr_t view = requireNativeWindowHandle(handle, size);
  auto window = p::windowForView(view);
  if (!window) return false;
  int64_t number = window->windowNumber;
  if (!window->visible || p::windowIsKey(number) || p::windowIgnoresMouseEvents(number)) {
    return false;
  }
  // The window must also be the one under the mouse, so a window covered at that point is left
  // alone.
  if (p::windowNumberAtPoint(p::mouseLocation(), 0) != number) return false;

  switch (kind) {
    case HoverCursorKind::Default:
      p::setCursor(p::SystemCursor::Arrow);
      return true;
    case HoverCursorKind::Pointer:
      p::setCursor(p::SystemCursor::PointingHand);
      return true;
    case HoverCursorKind::Text:
      p::setCursor(p::SystemCursor::IBeam);
      return true;
    case HoverCursorKind::Grab:
      p::setCursor(p::SystemCursor::OpenHand);
      return true;
    case HoverCursorKind::Grabbing:
      p::setCursor(p::SystemCursor::ClosedHand);
      return true;
    case HoverCursorKind::Custom:
      break;
  }
  // Only Custom reaches here; a missing image or one outside the limits is refused before any
  // decoding.
  if (!image || !cursorImageWithinLimits(*image)) return false;
  std::optional<Bitmap> decoded = decodeImage(image->png, image->size, kMaxImagePixels);
  if (!decoded) return false;
  p::ImageCursor cursor;
  cursor.pixelWidth = decoded->width;
  cursor.pixelHeight = decoded->height;
  cursor.width = image->width;
  cursor.height = image->height;
  cursor.hotSpot = {image->hotspotX, image->hotspotY};
  p::setCursor(cursor);
  return true;
}

}  // namespace vumo::darwin
