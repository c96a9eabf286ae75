// Activation of applications, the host's own activity, the mouse button, and a snapshot of the
// System Settings application and its largest visible window.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vumo/platform/window_list.h"

namespace vumo::darwin {

// Brings the running application to the front; false when there is none or it refuses.
bool activate(int32_t pid);
bool isActive();
std::optional<int32_t> frontmostPid();
bool isLeftButtonDown();

enum class SettingsWindowState { NotRunning, Inactive, Active };
const char* settingsWindowStateValue(SettingsWindowState state);

struct WindowCandidate {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  int64_t layer = 0;
  double alpha = 1.0;
};

// The entry as a candidate when it is a well-formed window of `pid`.
std::optional<WindowCandidate> windowCandidate(const platform::WindowInfoValue& entry, int32_t pid);
// The largest visible normal window bigger than 320 by 240; the later one on equal areas.
std::optional<WindowCandidate> pickSettingsWindow(const std::vector<WindowCandidate>& candidates);

struct SettingsSnapshot {
  SettingsWindowState state = SettingsWindowState::NotRunning;
  std::optional<WindowCandidate> frame;
};
SettingsSnapshot settingsWindowSnapshot();

}  // namespace vumo::darwin
