// The simulated keyboard and its event taps. A tap receives events only while it is valid,
// enabled and its source sits in a run loop; its callback runs on the thread that runs that
// loop, and the poster waits for the answer, so a test knows each event's fate on return.
#include "vumo/platform/event_tap.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "vumo/platform/accessibility.h"
#include "vumo/platform/sim_control.h"

namespace vumo::platform {

// One event offered to one tap; the poster waits on it.
struct TapDelivery {
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  bool passed = true;
  uint32_t type = 0;
  KeyboardEvent event;

  void finish(bool didPass, const KeyboardEvent* result) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (done) return;
      done = true;
      passed = didPass;
      if (result) event = *result;
    }
    answered.notify_all();
  }
};

class EventTapPort {
 public:
  EventTapPort(uint64_t sequence, EventMask mask, EventTapCallback callback, void* userInfo)
      : sequence(sequence), mask(mask), callback(callback), userInfo(userInfo) {}
  ~EventTapPort() { passPending(); }

  // Lets every event still waiting on this tap go on unchanged.
  void passPending() {
    std::vector<std::weak_ptr<TapDelivery>> pending;
    {
      std::lock_guard<std::mutex> lock(mutex);
      pending.swap(this->pending);
    }
    for (auto& weak : pending) {
      if (auto delivery = weak.lock()) delivery->finish(true, nullptr);
    }
  }

  // Forgets `delivery` once it is answered: the tap keeps only the events still on their way.
  void forget(const std::shared_ptr<TapDelivery>& delivery) {
    std::lock_guard<std::mutex> lock(mutex);
    std::erase_if(pending, [&](const std::weak_ptr<TapDelivery>& weak) {
      auto held = weak.lock();
      return !held || held == delivery;
    });
  }

  const uint64_t sequence;
  const EventMask mask;
  const EventTapCallback callback;
  void* const userInfo;
  std::atomic<bool> enabled{true};
  std::atomic<bool> valid{true};

  std::mutex mutex;  // guards loop and pending
  std::weak_ptr<RunLoop> loop;
  std::vector<std::weak_ptr<TapDelivery>> pending;
};

class RunLoopSource {
 public:
  explicit RunLoopSource(EventTapPortRef port) : port(std::move(port)) {}
  const EventTapPortRef port;
};

class RunLoop {
 public:
  ~RunLoop() {
    for (auto& item : queue) item.second->finish(true, nullptr);
  }

  void enqueue(EventTapPortRef port, std::shared_ptr<TapDelivery> delivery) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.emplace_back(std::move(port), std::move(delivery));
    }
    wake.notify_all();
  }

  std::mutex mutex;
  std::condition_variable wake;
  std::vector<RunLoopSourceRef> sources;
  std::deque<std::pair<EventTapPortRef, std::shared_ptr<TapDelivery>>> queue;
};

namespace {

constexpr auto kAnswerTimeout = std::chrono::seconds(5);

// Process-wide and never destroyed: taps may outlive static destruction at exit.
struct Keyboard {
  std::mutex mutex;
  std::vector<std::weak_ptr<EventTapPort>> taps;
  uint64_t nextSequence = 0;
  std::set<uint16_t> held;
  EventFlags flags = 0;
  std::vector<sim::PostedKeyboardEvent> posted;
  int failingSources = 0;
  std::atomic<uint64_t> createAttempts{0};
  // holdNextTapAnswer: armed, then held until released.
  std::condition_variable answerHold;
  bool holdArmed = false;
  bool holding = false;
};

Keyboard& keyboard() {
  static auto* state = new Keyboard();
  return *state;
}

sim::ResetRegistrar reset([] {
  Keyboard& k = keyboard();
  std::lock_guard<std::mutex> lock(k.mutex);
  k.held.clear();
  k.flags = 0;
  k.posted.clear();
  k.failingSources = 0;
  k.createAttempts = 0;
  k.holdArmed = false;
  k.holding = false;
  k.answerHold.notify_all();
});

EventFlags groupFlagOfKeycode(uint16_t keycode) {
  switch (keycode) {
    case 56:
    case 60:
      return kEventFlagMaskShift;
    case 59:
    case 62:
      return kEventFlagMaskControl;
    case 58:
    case 61:
      return kEventFlagMaskAlternate;
    case 55:
    case 54:
      return kEventFlagMaskCommand;
    default:
      return 0;
  }
}

// The hardware's view of what is held after `event` (mutex held).
void applyKeyState(Keyboard& k, const KeyboardEvent& event) {
  switch (event.type) {
    case kEventKeyDown:
      k.held.insert(event.keycode);
      break;
    case kEventKeyUp:
      k.held.erase(event.keycode);
      break;
    case kEventFlagsChanged:
      if (event.keycode == 63) {
        if (event.flags & kEventFlagMaskSecondaryFn)
          k.held.insert(63);
        else
          k.held.erase(63);
      } else if (EventFlags group = groupFlagOfKeycode(event.keycode)) {
        if (!(event.flags & group) || k.held.count(event.keycode)) {
          k.held.erase(event.keycode);
        } else {
          k.held.insert(event.keycode);
        }
      }
      break;
    default:
      return;
  }
  k.flags = event.flags;
}

// Live, valid taps, newest first.
std::vector<EventTapPortRef> liveTaps() {
  Keyboard& k = keyboard();
  std::lock_guard<std::mutex> lock(k.mutex);
  std::vector<EventTapPortRef> live;
  std::erase_if(k.taps, [&](const std::weak_ptr<EventTapPort>& weak) {
    auto port = weak.lock();
    if (!port) return true;
    if (port->valid) live.push_back(std::move(port));
    return false;
  });
  std::sort(live.begin(), live.end(), [](const EventTapPortRef& a, const EventTapPortRef& b) {
    return a->sequence > b->sequence;
  });
  return live;
}

// Queues `delivery` on the run loop that holds `port`; null when no loop listens.
std::shared_ptr<TapDelivery> offer(const EventTapPortRef& port, uint32_t type,
                                   const KeyboardEvent& event) {
  std::shared_ptr<RunLoop> loop;
  auto delivery = std::make_shared<TapDelivery>();
  delivery->type = type;
  delivery->event = event;
  {
    std::lock_guard<std::mutex> lock(port->mutex);
    if (!port->valid) return nullptr;
    loop = port->loop.lock();
    if (!loop) return nullptr;
    port->pending.push_back(delivery);
  }
  loop->enqueue(port, delivery);
  return delivery;
}

thread_local RunLoopRef currentLoop;

// Called on the tap thread between a callback's return and the delivery of its answer.
void holdAnswerIfArmed() {
  Keyboard& k = keyboard();
  std::unique_lock<std::mutex> lock(k.mutex);
  if (!k.holdArmed) return;
  k.holdArmed = false;
  k.holding = true;
  k.answerHold.wait_for(lock, kAnswerTimeout, [&] { return !k.holding; });
  k.holding = false;
}

}  // namespace

EventTapPortRef eventTapCreate(EventMask mask, EventTapCallback callback, void* userInfo) {
  Keyboard& k = keyboard();
  k.createAttempts++;
  if (!axIsProcessTrusted() || callback == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(k.mutex);
  auto port = std::make_shared<EventTapPort>(k.nextSequence++, mask, callback, userInfo);
  k.taps.push_back(port);
  return port;
}

void eventTapEnable(const EventTapPortRef& port, bool enable) {
  if (port && port->valid) port->enabled = enable;
}

bool eventTapIsEnabled(const EventTapPortRef& port) { return port && port->valid && port->enabled; }

void machPortInvalidate(const EventTapPortRef& port) {
  if (!port) return;
  port->valid = false;
  port->passPending();
}

bool machPortIsValid(const EventTapPortRef& port) { return port && port->valid; }

RunLoopSourceRef machPortCreateRunLoopSource(const EventTapPortRef& port) {
  if (!port || !port->valid) return nullptr;
  Keyboard& k = keyboard();
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    if (k.failingSources > 0) {
      k.failingSources--;
      return nullptr;
    }
  }
  return std::make_shared<RunLoopSource>(port);
}

RunLoopRef runLoopGetCurrent() {
  if (!currentLoop) currentLoop = std::make_shared<RunLoop>();
  return currentLoop;
}

void runLoopAddSource(const RunLoopRef& loop, const RunLoopSourceRef& source) {
  if (!loop || !source) return;
  {
    std::lock_guard<std::mutex> lock(loop->mutex);
    if (std::find(loop->sources.begin(), loop->sources.end(), source) != loop->sources.end())
      return;
    loop->sources.push_back(source);
  }
  std::lock_guard<std::mutex> lock(source->port->mutex);
  source->port->loop = loop;
}

void runLoopRemoveSource(const RunLoopRef& loop, const RunLoopSourceRef& source) {
  if (!loop || !source) return;
  {
    std::lock_guard<std::mutex> lock(loop->mutex);
    std::erase(loop->sources, source);
  }
  {
    std::lock_guard<std::mutex> lock(source->port->mutex);
    if (source->port->loop.lock() == loop) source->port->loop.reset();
  }
  // Nothing will answer for this tap on this loop any more.
  source->port->passPending();
}

RunLoopRunResult runLoopRunInMode(double seconds, bool returnAfterSourceHandled) {
  RunLoopRef loop = runLoopGetCurrent();
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(std::max(seconds, 0.0)));
  bool handled = false;
  std::unique_lock<std::mutex> lock(loop->mutex);
  if (loop->sources.empty()) return RunLoopRunResult::kFinished;
  for (;;) {
    while (!loop->queue.empty()) {
      auto [port, delivery] = std::move(loop->queue.front());
      loop->queue.pop_front();
      bool attached = std::any_of(loop->sources.begin(), loop->sources.end(),
                                  [&](const RunLoopSourceRef& s) { return s->port == port; });
      lock.unlock();
      // The tap lets go of the event before its poster learns the answer.
      if (!attached || !port->valid) {
        port->forget(delivery);
        delivery->finish(true, nullptr);
      } else {
        KeyboardEvent event = delivery->event;
        KeyboardEvent* result = port->callback(nullptr, delivery->type, &event, port->userInfo);
        holdAnswerIfArmed();
        port->forget(delivery);
        delivery->finish(result != nullptr, result);
        handled = true;
      }
      lock.lock();
      if (handled && returnAfterSourceHandled) return RunLoopRunResult::kHandledSource;
    }
    if (loop->wake.wait_until(lock, deadline, [&] { return !loop->queue.empty(); })) continue;
    return handled ? RunLoopRunResult::kHandledSource : RunLoopRunResult::kTimedOut;
  }
}

bool eventSourceKeyState(uint16_t keycode) {
  Keyboard& k = keyboard();
  std::lock_guard<std::mutex> lock(k.mutex);
  return k.held.count(keycode) > 0;
}

EventFlags eventSourceFlagsState() {
  Keyboard& k = keyboard();
  std::lock_guard<std::mutex> lock(k.mutex);
  return k.flags;
}

namespace sim {

bool postKeyboardEvent(const KeyboardEvent& posted) {
  Keyboard& k = keyboard();
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    applyKeyState(k, posted);
  }
  KeyboardEvent current = posted;
  bool passed = true;
  for (const EventTapPortRef& port : liveTaps()) {
    if (!port->enabled || !(port->mask & eventMaskBit(current.type))) continue;
    auto delivery = offer(port, current.type, current);
    if (!delivery) continue;
    std::unique_lock<std::mutex> lock(delivery->mutex);
    if (!delivery->answered.wait_for(lock, kAnswerTimeout, [&] { return delivery->done; })) {
      continue;  // the tap did not answer in time: the event goes on without it
    }
    if (!delivery->passed) {
      passed = false;
      break;
    }
    current = delivery->event;
  }
  std::lock_guard<std::mutex> lock(k.mutex);
  k.posted.push_back({posted, passed});
  return passed;
}

std::vector<PostedKeyboardEvent> takePostedKeyboardEvents() {
  Keyboard& k = keyboard();
  std::lock_guard<std::mutex> lock(k.mutex);
  std::vector<PostedKeyboardEvent> out;
  out.swap(k.posted);
  return out;
}

void setKeyState(uint16_t keycode, bool down) {
  Keyboard& k = keyboard();
  std::lock_guard<std::mutex> lock(k.mutex);
  if (down)
    k.held.insert(keycode);
  else
    k.held.erase(keycode);
}

void setFlagsState(EventFlags flags) {
  Keyboard& k = keyboard();
  std::lock_guard<std::mutex> lock(k.mutex);
  k.flags = flags;
}

void disableEventTaps(uint32_t reason) {
  KeyboardEvent notice;
  notice.type = reason;
  for (const EventTapPortRef& port : liveTaps()) {
    if (!port->enabled) continue;
    port->enabled = false;
    offer(port, reason, notice);  // told through the callback; nobody waits for the answer
  }
}

uint64_t eventTapCreateAttempts() { return keyboard().createAttempts.load(); }

size_t liveEventTapCount() { return liveTaps().size(); }

size_t pendingEventTapDeliveries() {
  size_t count = 0;
  for (const EventTapPortRef& port : liveTaps()) {
    std::lock_guard<std::mutex> lock(port->mutex);
    count += port->pending.size();
  }
  return count;
}

size_t enabledEventTapCount() {
  auto live = liveTaps();
  return std::count_if(live.begin(), live.end(),
                       [](const EventTapPortRef& p) { return p->enabled.load(); });
}

void failRunLoopSources(int count) {
  Keyboard& k = keyboard();
  std::lock_guard<std::mutex> lock(k.mutex);
  k.failingSources = count;
}

void holdNextTapAnswer() {
  Keyboard& k = keyboard();
  std::lock_guard<std::mutex> lock(k.mutex);
  k.holdArmed = true;
}

bool tapAnswerHeld() {
  Keyboard& k = keyboard();
  std::lock_guard<std::mutex> lock(k.mutex);
  return k.holding;
}

void releaseTapAnswer() {
  Keyboard& k = keyboard();
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    k.holding = false;
  }
  k.answerHold.notify_all();
}

}  // namespace sim
}  // namespace vumo::platform
