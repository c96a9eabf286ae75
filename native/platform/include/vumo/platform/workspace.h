// The workspace: running applications and the frontmost one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vumo::platform {

struct RunningApplication {
  int32_t processIdentifier = 0;
  std::string bundleIdentifier;
  std::string localizedName;
  std::string bundlePath;
  bool active = false;
  bool terminated = false;
};

std::optional<RunningApplication> frontmostApplication();
std::vector<RunningApplication> runningApplications();
std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(const std::string& id);
std::optional<RunningApplication> runningApplicationWithProcessIdentifier(int32_t pid);

namespace sim {
// Adds or replaces (by pid) a running application.
void addRunningApplication(const RunningApplication& app);
// Marks it terminated and removes it from the list.
void terminateRunningApplication(int32_t pid);
// The frontmost application becomes `pid` (which must be running), or none.
void setFrontmostApplication(std::optional<int32_t> pid);
}  // namespace sim

}  // namespace vumo::platform

// --- Applications running from bundles on this machine (added for the installer program) ---
namespace vumo::platform {

// The current user's processes that run an executable in "<bundle>/Contents/MacOS" of an
// application bundle whose Info.plist names `id` as CFBundleIdentifier (zombies left out), read
// from the real process list. runningApplicationsWithBundleIdentifier adds them to the
// simulated desktop's own applications, so a program sees a real running copy of an app.
std::vector<RunningApplication> bundleProcessesWithBundleIdentifier(const std::string& id);

}  // namespace vumo::platform
