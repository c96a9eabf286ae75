/*
 * Records the last cursor that was set: its name, its image for image cursors, and how many sets
 * have happened since the last reset. A reset returns it to the arrow with zero sets.
 */
#include "vumo/platform/cursor.h"

#include <mutex>

#include "vumo/platform/sim_control.h"

namespace vumo::platform {
namespace {

std::mutex mutex;
sim::CursorState current{"arrow", std::nullopt, 0};

sim::ResetRegistrar reset([] {
  std::lock_guard<std::mutex> lock(mutex);
  current = {"arrow", std::nullopt, 0};
});

const char* nameOf(SystemCursor cursor) {
  switch (cursor) {
    case SystemCursor::Arrow:
      return "arrow";
    case SystemCursor::PointingHand:
      return "pointingHand";
    case SystemCursor::IBeam:
      return "IBeam";
    case SystemCursor::OpenHand:
      return "openHand";
    case SystemCursor::ClosedHand:
      return "closedHand";
  }
  // A value outside the listed cases falls back to "arrow".
  return "arrow";
}

}  // namespace

void setCursor(SystemCursor cursor) {
  std::lock_guard<std::mutex> lock(mutex);
  // Every call counts, even one repeating the current cursor; the image is dropped.
  current = {nameOf(cursor), std::nullopt, current.sets + 1};
}

void setCursor(const ImageCursor& cursor) {
  std::lock_guard<std::mutex> lock(mutex);
  current = {"image", cursor, current.sets + 1};
}

sim::CursorState sim::currentCursor() {
  std::lock_guard<std::mutex> lock(mutex);
  return current;
}

}  // namespace vumo::platform
