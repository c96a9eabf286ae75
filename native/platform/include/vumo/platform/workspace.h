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
