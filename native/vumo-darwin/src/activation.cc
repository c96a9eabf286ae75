/*
 * Answers questions about running applications from the workspace and the main queue. activate and
 * isActive run their work synchronously on the main queue and give false when that run did not
 * happen; frontmostPid and isLeftButtonDown read state directly. The settings snapshot chooses one
 * process of the settings application, turns the on-screen window list into candidates through
 * windowCandidate, and lets pickSettingsWindow choose the frame.
 */
#include "activation.h"

#include <cmath>
#include <string>

#include "vumo/platform/app_activation.h"
#include "vumo/platform/dispatch.h"
#include "vumo/platform/mouse.h"
#include "vumo/platform/workspace.h"

namespace vumo::darwin {
namespace {

namespace p = vumo::platform;

constexpr const char* kSettingsBundleIdentifier = "com.apple.systempreferences";
constexpr uint64_t kActivateIgnoringOtherApps = 2;
constexpr int64_t kActivationPolicyProhibited = 2;
constexpr uint32_t kSnapshotListOptions =
    p::kWindowListOptionOnScreenOnly | p::kWindowListExcludeDesktopElements;

// Null for a missing key, which numberValue and exactInteger then turn into none.
const p::WindowInfoValue* member(const p::WindowInfoDictionary& dict, const char* key) {
  auto it = dict.find(key);
  return it == dict.end() ? nullptr : &it->second;
}

std::optional<double> numberValue(const p::WindowInfoValue* value) {
  if (!value) return std::nullopt;
  if (const auto* i = std::get_if<int64_t>(&value->value)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&value->value)) return *d;
  return std::nullopt;
}

// A number that converts exactly to a 64-bit integer.
std::optional<int64_t> exactInteger(const p::WindowInfoValue* value) {
  if (!value) return std::nullopt;
  if (const auto* i = std::get_if<int64_t>(&value->value)) return *i;
  // A double counts only when finite, whole and inside [-2^63, 2^63): 3.0 gives 3, while 3.5 or
  // 2^63 give none, so the cast never overflows.
  if (const auto* d = std::get_if<double>(&value->value)) {
    if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9223372036854775808.0 &&
        *d < 9223372036854775808.0) {
      return static_cast<int64_t>(*d);
    }
  }
  return std::nullopt;
}

}  // namespace

bool activate(int32_t pid) {
  if (!p::runningApplicationWithProcessIdentifier(pid)) return false;
  bool activated = false;
  // The yield and the activation run together on the main queue; if the block never ran, the
  // result is false whatever activated holds.
  bool ran = p::MainQueue::runSync([&] {
    if (p::applicationCanYieldActivation()) p::yieldActivationToApplication(pid);
    activated = p::activateRunningApplication(pid, kActivateIgnoringOtherApps);
  });
  return ran && activated;
}

bool isActive() {
  bool active = false;
  bool ran = p::MainQueue::runSync([&] { active = p::applicationIsActive(); });
  return ran && active;
}

std::optional<int32_t> frontmostPid() {
  auto front = p::frontmostApplication();
  if (!front) return std::nullopt;
  return front->processIdentifier;
}

// Only the lowest bit of the pressed-button mask is tested.
bool isLeftButtonDown() { return (p::pressedMouseButtons() & 1) != 0; }

const char* settingsWindowStateValue(SettingsWindowState state) {
  switch (state) {
    case SettingsWindowState::NotRunning:
      return "notRunning";
    case SettingsWindowState::Inactive:
      return "inactive";
    case SettingsWindowState::Active:
      return "active";
  }
  return "notRunning";
}

std::optional<WindowCandidate> windowCandidate(const p::WindowInfoValue& entry, int32_t pid) {
  const auto* dict = std::get_if<p::WindowInfoDictionary>(&entry.value);
  if (!dict) return std::nullopt;
  auto owner = exactInteger(member(*dict, "kCGWindowOwnerPID"));
  // Owner and pid are compared by their low 32 bits; an entry without an exact integer owner is
  // dropped.
  if (!owner || static_cast<uint32_t>(*owner) != static_cast<uint32_t>(pid)) return std::nullopt;
  auto layer = exactInteger(member(*dict, "kCGWindowLayer"));
  if (!layer) return std::nullopt;
  const p::WindowInfoValue* boundsValue = member(*dict, "kCGWindowBounds");
  const auto* bounds =
      boundsValue ? std::get_if<p::WindowInfoDictionary>(&boundsValue->value) : nullptr;
  if (!bounds) return std::nullopt;
  auto x = numberValue(member(*bounds, "X"));
  auto y = numberValue(member(*bounds, "Y"));
  auto width = numberValue(member(*bounds, "Width"));
  auto height = numberValue(member(*bounds, "Height"));
  if (!x || !y || !width || !height) return std::nullopt;
  WindowCandidate candidate{*x, *y, *width, *height, *layer, 1.0};
  // Without kCGWindowAlpha the candidate keeps alpha 1.0 and so counts as visible.
  if (auto alpha = numberValue(member(*dict, "kCGWindowAlpha"))) candidate.alpha = *alpha;
  return candidate;
}

std::optional<WindowCandidate> pickSettingsWindow(const std::vector<WindowCandidate>& candidates) {
  std::optional<WindowCandidate> best;
  for (const WindowCandidate& c : candidates) {
    // The negated comparisons also reject NaN; a 320 by 600 window fails, as the width must exceed
    // 320.
    if (c.layer != 0 || !(c.alpha > 0) || !(c.width > 320) || !(c.height > 240)) continue;
    // With >=, the later of equal areas wins: of 800 by 600 and 1000 by 480, both 480000, the
    // second is kept.
    if (!best || c.width * c.height >= best->width * best->height) best = c;
  }
  return best;
}

SettingsSnapshot settingsWindowSnapshot() {
  auto apps = p::runningApplicationsWithBundleIdentifier(kSettingsBundleIdentifier);
  if (apps.empty()) return {};
  const p::RunningApplication* chosen = nullptr;
  for (const auto& app : apps) {
    // Overwriting keeps the last process whose activation policy is not the prohibited value; if
    // every one is prohibited, the last in the list is used.
    if (p::applicationActivationPolicy(app.processIdentifier) != kActivationPolicyProhibited) {
      chosen = &app;
    }
  }
  if (!chosen) chosen = &apps.back();

  std::vector<WindowCandidate> candidates;
  // A failed window list leaves no candidates: the snapshot then has a state but no frame.
  if (auto list = p::copyWindowInfo(kSnapshotListOptions, 0)) {
    for (const auto& entry : *list) {
      if (auto candidate = windowCandidate(entry, chosen->processIdentifier)) {
        candidates.push_back(*candidate);
      }
    }
  }
  SettingsSnapshot snapshot;
  snapshot.state = chosen->active ? SettingsWindowState::Active : SettingsWindowState::Inactive;
  snapshot.frame = pickSettingsWindow(candidates);
  return snapshot;
}

}  // namespace vumo::darwin
