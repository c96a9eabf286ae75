/*
 * Simulates the window information list: sim::setWindowList stores the entries, and copyWindowInfo
 * returns the ones that pass the option filters. Storing nullopt makes copyWindowInfo return
 * nullopt instead of a list.
 */
#include "vumo/platform/window_list.h"

#include <mutex>

#include "vumo/platform/sim_control.h"

namespace vumo::platform {
namespace {

constexpr int64_t kDesktopWindowLevel = -2147483623;

struct State {
  std::mutex mutex;
  // Starts as an empty list rather than nullopt, so a fresh or reset state returns no entries, not
  // a failure.
  std::optional<std::vector<WindowInfoValue>> entries = std::vector<WindowInfoValue>{};
};

State& state() {
  static auto* s = new State();
  return *s;
}

sim::ResetRegistrar reset([] {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().entries = std::vector<WindowInfoValue>{};
});

const WindowInfoValue* member(const WindowInfoValue& entry, const char* key) {
  const auto* dict = std::get_if<WindowInfoDictionary>(&entry.value);
  if (!dict) return nullptr;
  auto it = dict->find(key);
  return it == dict->end() ? nullptr : &it->second;
}

// Only an explicit false onscreen flag or a layer equal to kDesktopWindowLevel drops an entry;
// missing keys, non-dictionary entries and values of other types are kept.
bool keep(const WindowInfoValue& entry, uint32_t options) {
  if (options & kWindowListOptionOnScreenOnly) {
    const auto* onscreen = member(entry, "kCGWindowIsOnscreen");
    if (onscreen) {
      const bool* flag = std::get_if<bool>(&onscreen->value);
      if (flag && !*flag) return false;
    }
  }
  if (options & kWindowListExcludeDesktopElements) {
    const auto* layer = member(entry, "kCGWindowLayer");
    if (layer) {
      const int64_t* value = std::get_if<int64_t>(&layer->value);
      if (value && *value == kDesktopWindowLevel) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<WindowInfoValue>> copyWindowInfo(uint32_t options,
                                                           uint32_t relativeToWindow) {
  std::lock_guard<std::mutex> lock(state().mutex);
  if (!state().entries) return std::nullopt;
  std::vector<WindowInfoValue> out;
  // Kept entries stay in stored order.
  for (const auto& entry : *state().entries) {
    if (keep(entry, options)) out.push_back(entry);
  }
  return out;
}

void sim::setWindowList(std::optional<std::vector<WindowInfoValue>> entries) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().entries = std::move(entries);
}

}  // namespace vumo::platform
