/*
 * Keeps the simulated mouse state, a pressed-button mask and a pointer location, behind one mutex.
 * The sim setters write what pressedMouseButtons and mouseLocation return, and the reset lambda
 * zeroes both.
 */
#include "vumo/platform/mouse.h"

#include <mutex>

#include "vumo/platform/sim_control.h"

namespace vumo::platform {
namespace {

std::mutex mutex;
uint64_t buttons = 0;
Point location;

sim::ResetRegistrar reset([] {
  std::lock_guard<std::mutex> lock(mutex);
  buttons = 0;
  location = {};
});

}  // namespace

uint64_t pressedMouseButtons() {
  std::lock_guard<std::mutex> lock(mutex);
  return buttons;
}

Point mouseLocation() {
  std::lock_guard<std::mutex> lock(mutex);
  return location;
}

void sim::setPressedMouseButtons(uint64_t value) {
  std::lock_guard<std::mutex> lock(mutex);
  buttons = value;
}

void sim::setMouseLocation(Point value) {
  std::lock_guard<std::mutex> lock(mutex);
  location = value;
}

}  // namespace vumo::platform
