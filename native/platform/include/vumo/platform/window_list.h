// The window server's list of on-screen windows of every application, as dictionaries of
// loosely typed values (numbers keep whether they are integers or reals).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vumo::platform {

struct WindowInfoValue;
using WindowInfoDictionary = std::map<std::string, WindowInfoValue>;

struct WindowInfoValue {
  std::variant<int64_t, double, bool, std::string, WindowInfoDictionary> value;
};

inline constexpr uint32_t kWindowListOptionOnScreenOnly = 1;
inline constexpr uint32_t kWindowListExcludeDesktopElements = 16;

// CGWindowListCopyWindowInfo: none when the system returns no list. With on-screen-only,
// entries whose "kCGWindowIsOnscreen" is false are left out; excluding desktop elements leaves
// out entries of the desktop's layer.
std::optional<std::vector<WindowInfoValue>> copyWindowInfo(uint32_t options,
                                                           uint32_t relativeToWindow);

namespace sim {
// The list the window server reports; none makes it return no list. Empty at first.
void setWindowList(std::optional<std::vector<WindowInfoValue>> entries);
}  // namespace sim

}  // namespace vumo::platform
