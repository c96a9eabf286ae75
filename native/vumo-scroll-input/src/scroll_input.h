// Pointer moves and line scrolls posted at a point of the global display space, allowed only
// while the process holds Accessibility trust.
#pragma once

#include <cstdint>

#include "vumo/platform/event_post.h"

namespace vumo_scroll_input {

struct PointerMoveOptions {
  double x = 0;
  double y = 0;
  double scaleFactor = 0;  // checked, otherwise unused: events take points
};

struct ScrollWheelOptions {
  double x = 0;
  double y = 0;
  int32_t lines = 0;
};

// The process's one event source, created on first use and kept; no source when creation failed.
vumo::platform::EventSourceHandle shared_event_source();

// -lines, except that the most negative value becomes the most positive one.
int32_t negate_saturating(int32_t lines);

// Each answers whether an event was posted.
bool move_pointer(const PointerMoveOptions& options);
bool post_scroll_wheel(const ScrollWheelOptions& options);

bool is_scroll_input_available();

}  // namespace vumo_scroll_input
