// The mouse as the window server reports it: pressed buttons and the pointer's location.
#pragma once

#include <cstdint>

#include "vumo/platform/window_behavior.h"

namespace vumo::platform {

// Bit n set while button n is down (bit 0: the left button).
uint64_t pressedMouseButtons();
// Screen coordinates, origin bottom-left of the primary screen.
Point mouseLocation();

namespace sim {
void setPressedMouseButtons(uint64_t buttons);
void setMouseLocation(Point location);
}  // namespace sim

}  // namespace vumo::platform
