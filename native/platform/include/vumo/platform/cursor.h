// The cursor of this process: one of the system's shared cursors or one made from an image.
#pragma once

#include <optional>
#include <string>

#include "vumo/platform/window_behavior.h"

namespace vumo::platform {

enum class SystemCursor { Arrow, PointingHand, IBeam, OpenHand, ClosedHand };

// A cursor made from a decoded image shown at `size` points with its hot spot in points.
struct ImageCursor {
  int pixelWidth = 0;
  int pixelHeight = 0;
  double width = 0;
  double height = 0;
  Point hotSpot;
};

// Makes the cursor current (NSCursor set).
void setCursor(SystemCursor cursor);
void setCursor(const ImageCursor& cursor);

namespace sim {
struct CursorState {
  std::string name;  // "arrow", "pointingHand", "IBeam", "openHand", "closedHand" or "image"
  std::optional<ImageCursor> image;
  int sets = 0;
};
CursorState currentCursor();
}  // namespace sim

}  // namespace vumo::platform
