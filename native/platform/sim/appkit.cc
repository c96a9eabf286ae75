/*
 * Simulated windows, keyed by window number, and views, each mapped to an optional window number.
 * Lookups return copies. A view's window is found through views and then windows, so a view that
 * is unattached, or whose window was removed, yields nothing.
 */
#include "vumo/platform/appkit.h"

#include <map>
#include <mutex>

#include "vumo/platform/sim_control.h"

namespace vumo::platform {
namespace {

struct State {
  std::mutex mutex;
  std::map<int64_t, WindowInfo> windows;
  // A view mapped to nullopt is known but sits in no window.
  std::map<uintptr_t, std::optional<int64_t>> views;
};

State& state() {
  static auto* s = new State();
  return *s;
}

sim::ResetRegistrar reset([] {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().windows.clear();
  state().views.clear();
});

}  // namespace

std::optional<WindowInfo> windowForView(uintptr_t view) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().views.find(view);
  if (it == state().views.end() || !it->second) return std::nullopt;
  auto window = state().windows.find(*it->second);
  if (window == state().windows.end()) return std::nullopt;
  return window->second;
}

std::optional<WindowInfo> windowWithNumber(int64_t windowNumber) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().windows.find(windowNumber);
  if (it == state().windows.end()) return std::nullopt;
  return it->second;
}

std::vector<WindowInfo> windows() {
  std::lock_guard<std::mutex> lock(state().mutex);
  std::vector<WindowInfo> out;
  // std::map order lists the windows by ascending window number.
  for (const auto& [number, window] : state().windows) out.push_back(window);
  return out;
}

void sim::addWindow(const WindowInfo& window) {
  std::lock_guard<std::mutex> lock(state().mutex);
  // A window with a number already present replaces the old one.
  state().windows[window.windowNumber] = window;
}

void sim::removeWindow(int64_t windowNumber) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().windows.erase(windowNumber);
}

void sim::attachView(uintptr_t view, std::optional<int64_t> windowNumber) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().views[view] = windowNumber;
}

}  // namespace vumo::platform
