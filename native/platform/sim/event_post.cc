/*
 * Records synthetic input. Sources are created with state ids, events are built against them, and
 * posted events are logged with their tap. Posting a mouse-moved event moves a pointer location,
 * which scroll events take as their position. A reset clears posted events, the creation-failure
 * switch and the pointer, but keeps the sources.
 */
#include "vumo/platform/event_post.h"

#include <map>
#include <mutex>

#include "vumo/platform/sim_control.h"

namespace vumo::platform {
namespace {

struct State {
  std::mutex mutex;
  std::map<uint64_t, sim::EventSourceInfo> sources;  // kept across resets, as in a process
  std::vector<sim::PostedEvent> posted;
  bool creationFails = false;
  double pointerX = 0;
  double pointerY = 0;
};

State& state() {
  static auto* s = new State();
  return *s;
}

sim::ResetRegistrar reset([] {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().posted.clear();
  state().creationFails = false;
  state().pointerX = 0;
  state().pointerY = 0;
});

}  // namespace

EventSourceHandle createEventSource(int32_t stateId) {
  std::lock_guard<std::mutex> lock(state().mutex);
  // Sources are only ever added, so size + 1 gives each new source a fresh id starting at 1.
  uint64_t id = state().sources.size() + 1;
  state().sources[id] = {stateId, std::nullopt};
  return {id};
}

void setLocalEventsSuppressionInterval(EventSourceHandle source, double seconds) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().sources.find(source.id);
  // An unknown source is ignored.
  if (it != state().sources.end()) it->second.suppressionInterval = seconds;
}

std::unique_ptr<SyntheticEvent> createMouseEvent(EventSourceHandle source, uint32_t type, double x,
                                                 double y, uint32_t button) {
  std::lock_guard<std::mutex> lock(state().mutex);
  // While creation failure is switched on, every creation returns nullptr.
  if (state().creationFails) return nullptr;
  auto event = std::make_unique<SyntheticEvent>();
  event->type = type;
  // A handle naming no created source is recorded as source 0.
  event->sourceId = state().sources.count(source.id) ? source.id : 0;
  event->x = x;
  event->y = y;
  event->mouseButton = button;
  return event;
}

std::unique_ptr<SyntheticEvent> createScrollWheelEvent(EventSourceHandle source, uint32_t units,
                                                       uint32_t wheelCount, int32_t wheel1,
                                                       int32_t wheel2, int32_t wheel3) {
  std::lock_guard<std::mutex> lock(state().mutex);
  // wheelCount must be 1, 2 or 3; anything else gives nullptr.
  if (state().creationFails || wheelCount < 1 || wheelCount > 3) return nullptr;
  auto event = std::make_unique<SyntheticEvent>();
  event->type = kEventTypeScrollWheel;
  event->sourceId = state().sources.count(source.id) ? source.id : 0;
  // A scroll event sits at the pointer location last set by a posted mouse-moved event or by
  // sim::setPointerLocation.
  event->x = state().pointerX;
  event->y = state().pointerY;
  event->scrollUnits = units;
  event->wheelCount = wheelCount;
  event->wheel1 = wheel1;
  // Wheels beyond the count are zeroed; for example, a count of 2 with wheel3 7 stores wheel3 as
  // 0.
  event->wheel2 = wheelCount > 1 ? wheel2 : 0;
  event->wheel3 = wheelCount > 2 ? wheel3 : 0;
  return event;
}

// This moves only the event; the pointer location changes only when a mouse-moved event is posted.
void setEventLocation(SyntheticEvent& event, double x, double y) {
  event.x = x;
  event.y = y;
}

void postEvent(uint32_t tap, const SyntheticEvent& event) {
  std::lock_guard<std::mutex> lock(state().mutex);
  // The event is stored by value, so later changes to the caller's event do not alter the log.
  state().posted.push_back({tap, event});
  // Only mouse-moved events move the pointer; clicks and drags at other positions leave it where
  // it was.
  if (event.type == kEventTypeMouseMoved) {
    state().pointerX = event.x;
    state().pointerY = event.y;
  }
}

std::vector<sim::PostedEvent> sim::postedEvents() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().posted;
}

uint64_t sim::eventSourcesCreated() {
  std::lock_guard<std::mutex> lock(state().mutex);
  // Counts every source created, including those created before earlier resets.
  return state().sources.size();
}

std::optional<sim::EventSourceInfo> sim::eventSource(uint64_t id) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().sources.find(id);
  if (it == state().sources.end()) return std::nullopt;
  return it->second;
}

void sim::setEventCreationFails(bool fails) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().creationFails = fails;
}

// Sets the pointer for later scroll events without logging an event.
void sim::setPointerLocation(double x, double y) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().pointerX = x;
  state().pointerY = y;
}

}  // namespace vumo::platform
