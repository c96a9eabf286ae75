#include "scroll_input.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "vumo/platform/accessibility.h"

namespace vumo_scroll_input {

namespace p = vumo::platform;

p::EventSourceHandle shared_event_source() {
  // One source for the whole process, as the system expects of a posting client; never released.
  static std::once_flag once;
  static p::EventSourceHandle source;
  std::call_once(once, [] {
    source = p::createEventSource(p::kEventSourceStateHIDSystem);
    // No suppression: the user's own input must not be held back after a synthetic event.
    if (source) p::setLocalEventsSuppressionInterval(source, 0.0);
  });
  return source;
}

int32_t negate_saturating(int32_t lines) {
  if (lines == std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::max();
  return -lines;
}

bool move_pointer(const PointerMoveOptions& options) {
  if (!std::isfinite(options.x) || !std::isfinite(options.y)) return false;
  if (!std::isfinite(options.scaleFactor) || !(options.scaleFactor > 0)) return false;
  if (!p::axIsProcessTrusted()) return false;
  auto source = shared_event_source();
  auto event = p::createMouseEvent(source, p::kEventTypeMouseMoved, options.x, options.y,
                                   p::kMouseButtonLeft);
  if (!event) return false;
  p::postEvent(p::kHIDEventTap, *event);
  return true;
}

bool post_scroll_wheel(const ScrollWheelOptions& options) {
  if (options.lines == 0 || !std::isfinite(options.x) || !std::isfinite(options.y)) return false;
  if (!p::axIsProcessTrusted()) return false;
  auto source = shared_event_source();
  auto event = p::createScrollWheelEvent(source, p::kScrollEventUnitLine, 1,
                                         negate_saturating(options.lines));
  if (!event) return false;
  p::setEventLocation(*event, options.x, options.y);
  p::postEvent(p::kHIDEventTap, *event);
  return true;
}

bool is_scroll_input_available() { return p::axIsProcessTrusted(); }

}  // namespace vumo_scroll_input
