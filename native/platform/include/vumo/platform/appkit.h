// Windows and views of this process. Views are known by the pointer value the host hands out;
// the layer looks them up in its registry and never dereferences them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vumo::platform {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct WindowInfo {
  int64_t windowNumber = 0;
  Rect frame;  // screen coordinates, origin bottom-left of the main display
  bool visible = true;
  std::string title;
};

// The window of `view`, or none when the view is unknown or not in a window. Main thread only.
std::optional<WindowInfo> windowForView(uintptr_t view);
std::optional<WindowInfo> windowWithNumber(int64_t windowNumber);
std::vector<WindowInfo> windows();

namespace sim {
// Adds or replaces (by number) one of this process's windows.
void addWindow(const WindowInfo& window);
void removeWindow(int64_t windowNumber);
// Puts `view` in the window `windowNumber` (or takes it out of any window with none).
void attachView(uintptr_t view, std::optional<int64_t> windowNumber);
}  // namespace sim

}  // namespace vumo::platform
