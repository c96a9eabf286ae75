// Synthetic input events: event sources, mouse and scroll-wheel events, and posting them into
// the system's event stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vumo::platform {

// Event source states and event taps, with the system's numbering.
constexpr int32_t kEventSourceStateHIDSystem = 1;
constexpr uint32_t kHIDEventTap = 0;

// Event types and scroll units, with the system's numbering.
constexpr uint32_t kEventTypeMouseMoved = 5;
constexpr uint32_t kEventTypeScrollWheel = 22;
constexpr uint32_t kMouseButtonLeft = 0;
constexpr uint32_t kScrollEventUnitLine = 1;

// An event source, known by its number; 0 is no source. Sources are never released: the
// system keeps them for the life of the process.
struct EventSourceHandle {
  uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
};

// A created event, owned by its creator until posted and dropped.
struct SyntheticEvent {
  uint32_t type = 0;
  uint64_t sourceId = 0;
  double x = 0;
  double y = 0;
  uint32_t mouseButton = 0;
  uint32_t scrollUnits = 0;
  uint32_t wheelCount = 0;
  int32_t wheel1 = 0;
  int32_t wheel2 = 0;
  int32_t wheel3 = 0;
};

// No source on failure.
EventSourceHandle createEventSource(int32_t stateId);
void setLocalEventsSuppressionInterval(EventSourceHandle source, double seconds);

// Null on failure. A mouse event is placed at (x, y); a scroll-wheel event at the pointer.
std::unique_ptr<SyntheticEvent> createMouseEvent(EventSourceHandle source, uint32_t type, double x,
                                                 double y, uint32_t button);
std::unique_ptr<SyntheticEvent> createScrollWheelEvent(EventSourceHandle source, uint32_t units,
                                                       uint32_t wheelCount, int32_t wheel1,
                                                       int32_t wheel2 = 0, int32_t wheel3 = 0);
void setEventLocation(SyntheticEvent& event, double x, double y);
void postEvent(uint32_t tap, const SyntheticEvent& event);

namespace sim {

struct PostedEvent {
  uint32_t tap = 0;
  SyntheticEvent event;
};

struct EventSourceInfo {
  int32_t stateId = 0;
  std::optional<double> suppressionInterval;
};

// Everything posted since the last reset, in order.
std::vector<PostedEvent> postedEvents();
// Sources created in this process, ever: a reset does not take back the process's sources.
uint64_t eventSourcesCreated();
std::optional<EventSourceInfo> eventSource(uint64_t id);
// Makes event creation fail (until reset).
void setEventCreationFails(bool fails);
// Where the pointer is; scroll-wheel events are created there.
void setPointerLocation(double x, double y);

}  // namespace sim
}  // namespace vumo::platform
