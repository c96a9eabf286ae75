// Capture of the Finder's selection without keystrokes: press its Copy menu item through the
// Accessibility interface, read the file URLs it puts on the general pasteboard, then put the
// previous contents back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib.h"
#include "vumo/platform/accessibility_elements.h"

namespace vumo_file_manager_selection {

namespace p = vumo::platform;

// The pid of the Finder when it is the frontmost application.
std::optional<int32_t> frontmost_finder_pid();

// The waits of a capture. Tests pass a fake clock; the default is the monotonic clock.
struct CaptureClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  static CaptureClock system();
};

constexpr std::chrono::milliseconds kCopyPollInterval{20};
constexpr std::chrono::milliseconds kCopyDeadline{400};
constexpr std::chrono::milliseconds kReadDeadline{1000};

constexpr const char* kFileURLType = "public.file-url";
constexpr const char* kTransientType = "org.nspasteboard.TransientType";

// The element's AXChildren; empty on an error, no value or a value that is not an array.
std::vector<p::AXUIElement> ax_children(p::AXUIElement element);

// The Copy item (⌘C without other modifiers) of a menu-bar item's menu.
std::optional<p::AXUIElement> find_copy_menu_item(p::AXUIElement menuBarItem);

// The general pasteboard's items as (type, data) pairs, in pasteboard and type order; types
// whose data cannot be read are left out.
class PasteboardSnapshot {
 public:
  using Entry = std::vector<std::pair<std::string, std::string>>;
  static PasteboardSnapshot take();
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// Puts the snapshot back when dropped, but only if the pasteboard still holds what the copy
// wrote: the post-copy change count stays absent until the copy is seen to land.
class PasteboardRestoreGuard {
 public:
  explicit PasteboardRestoreGuard(PasteboardSnapshot snapshot) : snapshot_(std::move(snapshot)) {}
  PasteboardRestoreGuard(const PasteboardRestoreGuard&) = delete;
  PasteboardRestoreGuard& operator=(const PasteboardRestoreGuard&) = delete;
  ~PasteboardRestoreGuard();

  void setPostCopyChangeCount(int64_t count) { postCopyChangeCount_ = count; }
  const std::optional<int64_t>& postCopyChangeCount() const { return postCopyChangeCount_; }
  const PasteboardSnapshot& snapshot() const { return snapshot_; }

 private:
  PasteboardSnapshot snapshot_;
  std::optional<int64_t> postCopyChangeCount_;
};

// Writes the snapshot back, each item marked transient, if nobody wrote after the copy.
void restore_pasteboard(const PasteboardRestoreGuard& guard);

// The selected paths and the front window's folder of the Finder `pid`. Calls `notify` exactly
// once: right after the press, or at the end when nothing was pressed; also when the capture
// runs out of memory, which ends it with the outcome so far ("pressed" or "skip") and nothing
// else. `notify` must not throw.
SelectionResult capture_finder_selection(int32_t pid, uint32_t maxItems,
                                         const std::function<void()>& notify,
                                         const CaptureClock& clock = CaptureClock::system());

}  // namespace vumo_file_manager_selection
