// Keyboard event taps of the login session, the run loops that deliver their events, and the
// combined session key state. Shaped after the CoreGraphics and CoreFoundation calls that a
// tap thread makes: a tap is a port with a run-loop source; its callback runs on the thread
// whose run loop holds that source and decides, by its return value, whether the event goes
// on to the next tap and the applications (the event) or is removed from the stream (null).
// Retained references are shared pointers: dropping the last one releases the object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vumo::platform {

// Event types, numbered as CoreGraphics numbers them.
enum EventType : uint32_t {
  kEventKeyDown = 10,
  kEventKeyUp = 11,
  kEventFlagsChanged = 12,
  kEventTapDisabledByTimeout = 0xFFFFFFFEu,
  kEventTapDisabledByUserInput = 0xFFFFFFFFu,
};

// A mask holds bit (1 << type) for every type the tap wants.
using EventMask = uint64_t;
constexpr EventMask eventMaskBit(uint32_t type) { return EventMask{1} << type; }

// Modifier flags of an event.
using EventFlags = uint64_t;
constexpr EventFlags kEventFlagMaskAlphaShift = 0x10000;
constexpr EventFlags kEventFlagMaskShift = 0x20000;
constexpr EventFlags kEventFlagMaskControl = 0x40000;
constexpr EventFlags kEventFlagMaskAlternate = 0x80000;
constexpr EventFlags kEventFlagMaskCommand = 0x100000;
constexpr EventFlags kEventFlagMaskSecondaryFn = 0x800000;

// One keyboard event as a tap sees it.
struct KeyboardEvent {
  uint32_t type = kEventKeyDown;
  uint16_t keycode = 0;    // the keyboard-event keycode field
  int64_t autorepeat = 0;  // the keyboard-event autorepeat field, non-zero on a repeat
  EventFlags flags = 0;
};

using EventTapProxy = void*;
// Returns the event to let it pass, or null to swallow it.
using EventTapCallback = KeyboardEvent* (*)(EventTapProxy proxy, uint32_t type,
                                            KeyboardEvent* event, void* userInfo);

class EventTapPort;
class RunLoopSource;
class RunLoop;
using EventTapPortRef = std::shared_ptr<EventTapPort>;
using RunLoopSourceRef = std::shared_ptr<RunLoopSource>;
using RunLoopRef = std::shared_ptr<RunLoop>;

// An active tap of the whole session, inserted ahead of existing taps, enabled on creation.
// Null when the process may not tap the keyboard (no Accessibility trust).
EventTapPortRef eventTapCreate(EventMask mask, EventTapCallback callback, void* userInfo);
void eventTapEnable(const EventTapPortRef& port, bool enable);
bool eventTapIsEnabled(const EventTapPortRef& port);
// An invalidated port receives nothing more; invalidation cannot be undone.
void machPortInvalidate(const EventTapPortRef& port);
bool machPortIsValid(const EventTapPortRef& port);
// Null on failure.
RunLoopSourceRef machPortCreateRunLoopSource(const EventTapPortRef& port);

// The calling thread's run loop, created on first use.
RunLoopRef runLoopGetCurrent();
void runLoopAddSource(const RunLoopRef& loop, const RunLoopSourceRef& source);
void runLoopRemoveSource(const RunLoopRef& loop, const RunLoopSourceRef& source);

enum class RunLoopRunResult { kFinished, kStopped, kTimedOut, kHandledSource };
// Runs the calling thread's run loop for at most `seconds`; with `returnAfterSourceHandled`
// it returns once one event was handled. kFinished at once when the loop has no source.
RunLoopRunResult runLoopRunInMode(double seconds, bool returnAfterSourceHandled);

// The combined session state: whether a key is held, and the modifier flags now in force.
bool eventSourceKeyState(uint16_t keycode);
EventFlags eventSourceFlagsState();

// ---- The simulated keyboard, for tests ----
namespace sim {

// What the keyboard produced and whether it reached the applications.
struct PostedKeyboardEvent {
  KeyboardEvent event;
  bool passed = false;
};

// Types a keyboard event: updates the session key state, offers the event to every enabled
// tap in a run loop (newest first), each on its own thread, and waits for each answer (up to a
// few seconds; a tap that does not answer is skipped). Returns whether the event passed every
// tap and reached the applications.
bool postKeyboardEvent(const KeyboardEvent& event);
// Everything posted since the last reset or take, in order, with its fate.
std::vector<PostedKeyboardEvent> takePostedKeyboardEvents();

// Sets the session key state without posting anything (keys released while no tap listened).
void setKeyState(uint16_t keycode, bool down);
void setFlagsState(EventFlags flags);

// Disables every live tap as the system does (kEventTapDisabledByTimeout or
// kEventTapDisabledByUserInput) and tells each through its callback.
void disableEventTaps(uint32_t reason);

// Counters for tests: taps created (successful or not) and taps now alive and valid.
uint64_t eventTapCreateAttempts();
size_t liveEventTapCount();
size_t enabledEventTapCount();
// Events the live taps hold on to: offered and not yet answered.
size_t pendingEventTapDeliveries();
// The next `count` run-loop source creations fail.
void failRunLoopSources(int count);

// Holds the answer of the next event that a tap callback handles: after the callback has
// returned and before its poster learns the answer, the tap thread waits until
// releaseTapAnswer() (or a few seconds). Lets a test act while a callback's answer is on its
// way, as when another thread removes the tap at that moment.
void holdNextTapAnswer();
// Whether an answer is being held now.
bool tapAnswerHeld();
void releaseTapAnswer();

}  // namespace sim
}  // namespace vumo::platform
