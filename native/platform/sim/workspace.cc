/*
 * Simulates the workspace's view of running applications and which one is frontmost.
 * sim::addRunningApplication and sim::terminateRunningApplication edit one pid-keyed list, and
 * sim::setFrontmostApplication names the front pid. Every read recomputes each app's active flag
 * from that pid.
 */
#include "vumo/platform/workspace.h"

#include <algorithm>
#include <mutex>

#include "vumo/platform/sim_control.h"

namespace vumo::platform {
namespace {

struct State {
  std::mutex mutex;
  std::vector<RunningApplication> apps;
  std::optional<int32_t> front;
};

State& state() {
  static auto* s = new State();
  return *s;
}

sim::ResetRegistrar reset([] {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().apps.clear();
  state().front.reset();
});

// Overwrites whatever active value was stored, so exactly the app whose pid is frontmost reads as
// active.
RunningApplication withActivity(RunningApplication app, const std::optional<int32_t>& front) {
  app.active = front && *front == app.processIdentifier;
  return app;
}

}  // namespace

// A front pid with no matching app gives nullopt; sim::setFrontmostApplication does not check the
// pid.
std::optional<RunningApplication> frontmostApplication() {
  std::lock_guard<std::mutex> lock(state().mutex);
  if (!state().front) return std::nullopt;
  for (const auto& app : state().apps) {
    if (app.processIdentifier == *state().front) return withActivity(app, state().front);
  }
  return std::nullopt;
}

std::vector<RunningApplication> runningApplications() {
  std::lock_guard<std::mutex> lock(state().mutex);
  std::vector<RunningApplication> out;
  for (const auto& app : state().apps) out.push_back(withActivity(app, state().front));
  return out;
}

// Simulated apps come first, and a real process whose pid matches one already listed is dropped.
// Neither step holds this file's lock across the other.
std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(const std::string& id) {
  std::vector<RunningApplication> out;
  for (auto& app : runningApplications()) {
    if (app.bundleIdentifier == id) out.push_back(app);
  }
  // Programs on this machine also see the real processes of application bundles.
  for (auto& app : bundleProcessesWithBundleIdentifier(id)) {
    if (std::none_of(out.begin(), out.end(), [&](const RunningApplication& known) {
          return known.processIdentifier == app.processIdentifier;
        })) {
      out.push_back(std::move(app));
    }
  }
  return out;
}

std::optional<RunningApplication> runningApplicationWithProcessIdentifier(int32_t pid) {
  for (auto& app : runningApplications()) {
    if (app.processIdentifier == pid) return app;
  }
  return std::nullopt;
}

// Matching is by pid: an existing entry is replaced in place and keeps its position in the list.
void sim::addRunningApplication(const RunningApplication& app) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto& apps = state().apps;
  auto it = std::find_if(apps.begin(), apps.end(), [&](const RunningApplication& a) {
    return a.processIdentifier == app.processIdentifier;
  });
  if (it != apps.end()) {
    *it = app;
  } else {
    apps.push_back(app);
  }
}

void sim::terminateRunningApplication(int32_t pid) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto& apps = state().apps;
  apps.erase(
      std::remove_if(apps.begin(), apps.end(),
                     [&](const RunningApplication& a) { return a.processIdentifier == pid; }),
      apps.end());
  // Terminating the frontmost app leaves no front app rather than choosing another.
  if (state().front && *state().front == pid) state().front.reset();
}

void sim::setFrontmostApplication(std::optional<int32_t> pid) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().front = pid;
}

}  // namespace vumo::platform
