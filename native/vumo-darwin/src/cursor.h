// The cursor over one of the host's windows that is not the key window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vumo::darwin {

enum class HoverCursorKind { Default, Pointer, Text, Grab, Grabbing, Custom };

// The host's image for a custom cursor; sizes and the hot spot in points.
struct HoverCursorImage {
  const uint8_t* png = nullptr;
  size_t size = 0;
  double width = 0;
  double height = 0;
  double hotspotX = 0;
  double hotspotY = 0;
};

bool cursorImageWithinLimits(const HoverCursorImage& image);

// True when the cursor was set. Throws DarwinError "cursor requires the main thread" off the
// main thread and "bad handle" for a bad handle.
bool applyToUnfocusedWindow(const uint8_t* handle, size_t size, HoverCursorKind kind,
                            const std::optional<HoverCursorImage>& image);

}  // namespace vumo::darwin
