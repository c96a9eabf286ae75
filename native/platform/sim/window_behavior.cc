/*
 * Simulates screens, window style masks, key status, mouse-event passthrough and the front-to-back
 * order of windows, and records the behavior changes callers make to windows. The sim:: setters
 * fill one mutex-guarded state, and the platform calls read it. windowNumberAtPoint merges this
 * file's ordering with the window list from windows(), and runFrameAnimation writes the final
 * frame back through sim::addWindow. Per-window behavior records count every change and note
 * whether it came from the main thread.
 */
#include "vumo/platform/window_behavior.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "vumo/platform/dispatch.h"
#include "vumo/platform/sim_control.h"

namespace vumo::platform {
namespace {

// One screen is present until sim::setScreens replaces the list, and a reset brings this one back.
const std::vector<Screen> kDefaultScreens = {{{0, 0, 1440, 900}}};

struct State {
  std::mutex mutex;
  std::vector<Screen> screens = kDefaultScreens;
  std::map<int64_t, uint64_t> styleMasks;
  std::optional<int64_t> keyWindow;
  std::map<int64_t, bool> ignoresMouse;
  std::vector<int64_t> front;  // front to back
  std::map<int64_t, sim::WindowBehavior> behavior;
};

State& state() {
  static auto* s = new State();
  return *s;
}

sim::ResetRegistrar reset([] {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.screens = kDefaultScreens;
  s.styleMasks.clear();
  s.keyWindow.reset();
  s.ignoresMouse.clear();
  s.front.clear();
  s.behavior.clear();
});

// Callers must already hold the mutex; the entry is created on first change, and each call bumps
// the count and overwrites the main-thread flag with that of the latest change.
sim::WindowBehavior& changed(int64_t windowNumber) {
  sim::WindowBehavior& b = state().behavior[windowNumber];
  b.changedOnMainThread = isMainThread();
  b.changes += 1;
  return b;
}

// Half-open on the right and bottom: for r {0, 0, 100, 50}, the point (100, 10) is outside and
// (99, 49) is inside.
bool contains(const Rect& r, Point p) {
  return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

}  // namespace

std::vector<Screen> screens() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().screens;
}

uint64_t windowStyleMask(int64_t windowNumber) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().styleMasks.find(windowNumber);
  return it == state().styleMasks.end() ? 0 : it->second;
}

bool windowIsKey(int64_t windowNumber) {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().keyWindow && *state().keyWindow == windowNumber;
}

bool windowIgnoresMouseEvents(int64_t windowNumber) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().ignoresMouse.find(windowNumber);
  return it != state().ignoresMouse.end() && it->second;
}

void setWindowAnimationBehavior(int64_t windowNumber, int64_t behavior) {
  std::lock_guard<std::mutex> lock(state().mutex);
  changed(windowNumber).animationBehavior = behavior;
}

void setWindowHidesOnDeactivate(int64_t windowNumber, bool hides) {
  std::lock_guard<std::mutex> lock(state().mutex);
  changed(windowNumber).hidesOnDeactivate = hides;
}

// Windows never passed to sim::orderFront go behind the ordered ones, in the order windows() lists
// them; a number that is ordered but absent from windows() is skipped.
int64_t windowNumberAtPoint(Point point, int64_t belowWindowNumber) {
  // Fetched before taking this file's lock, so the two states are read one after the other, not
  // together.
  std::vector<WindowInfo> all = windows();  // in number order
  std::vector<int64_t> order;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    order = state().front;
  }
  for (const WindowInfo& w : all) {
    if (std::find(order.begin(), order.end(), w.windowNumber) == order.end()) {
      order.push_back(w.windowNumber);
    }
  }
  // With a nonzero belowWindowNumber, windows are skipped up to and including that one; if it is
  // not in the order at all, nothing is hit and 0 is returned.
  bool below = belowWindowNumber == 0;
  for (int64_t number : order) {
    if (!below) {
      below = number == belowWindowNumber;
      continue;
    }
    auto w = std::find_if(all.begin(), all.end(),
                          [&](const WindowInfo& i) { return i.windowNumber == number; });
    if (w != all.end() && w->visible && contains(w->frame, point)) return number;
  }
  return 0;
}

// The animation is recorded even when no window has this number; only an existing window gets its
// frame moved.
void runFrameAnimation(int64_t windowNumber, const FrameAnimation& animation) {
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    changed(windowNumber).animations.push_back(animation);
  }
  // The animation ends at its frame; the simulated window takes it at once.
  if (auto window = windowWithNumber(windowNumber)) {
    window->frame = animation.frame;
    sim::addWindow(*window);
  }
}

void sim::setScreens(const std::vector<Screen>& list) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().screens = list;
}

void sim::setWindowStyleMask(int64_t windowNumber, uint64_t styleMask) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().styleMasks[windowNumber] = styleMask;
}

void sim::setKeyWindow(std::optional<int64_t> windowNumber) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().keyWindow = windowNumber;
}

void sim::setWindowIgnoresMouseEvents(int64_t windowNumber, bool ignores) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().ignoresMouse[windowNumber] = ignores;
}

// Removes any earlier place before inserting, so each number appears at most once in the order.
void sim::orderFront(int64_t windowNumber) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto& front = state().front;
  front.erase(std::remove(front.begin(), front.end(), windowNumber), front.end());
  front.insert(front.begin(), windowNumber);
}

// A window with no recorded changes gives a default-constructed record.
sim::WindowBehavior sim::windowBehavior(int64_t windowNumber) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().behavior.find(windowNumber);
  return it == state().behavior.end() ? WindowBehavior{} : it->second;
}

}  // namespace vumo::platform
