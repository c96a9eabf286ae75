/*
 * Simulates application activation. Every yield and activate request is logged with its pid,
 * options and whether it came from the main thread. Activation succeeds only for a running
 * application not marked refused, and it then becomes frontmost. Activation policies are stored
 * per pid and default to 0. A reset clears the policies, the refusals and the log.
 */
#include "vumo/platform/app_activation.h"

#include <unistd.h>

#include <map>
#include <mutex>

#include "vumo/platform/dispatch.h"
#include "vumo/platform/sim_control.h"
#include "vumo/platform/system.h"
#include "vumo/platform/workspace.h"

namespace vumo::platform {
namespace {

struct State {
  std::mutex mutex;
  std::map<int32_t, int64_t> policies;
  std::map<int32_t, bool> refused;
  std::vector<sim::ActivationEvent> log;
};

State& state() {
  static auto* s = new State();
  return *s;
}

sim::ResetRegistrar reset([] {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.policies.clear();
  s.refused.clear();
  s.log.clear();
});

void record(sim::ActivationEvent event) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().log.push_back(std::move(event));
}

}  // namespace

bool applicationIsActive() {
  auto front = frontmostApplication();
  // True only when the frontmost application is this very process.
  return front && front->processIdentifier == static_cast<int32_t>(getpid());
}

// Yielding counts as available when the reported operating-system major version is 14 or later.
bool applicationCanYieldActivation() { return operatingSystemVersion().majorVersion >= 14; }

void yieldActivationToApplication(int32_t pid) { record({"yield", pid, 0, isMainThread()}); }

bool activateRunningApplication(int32_t pid, uint64_t options) {
  // The request is logged before any check, so failed attempts appear in the log too.
  record({"activate", pid, options, isMainThread()});
  if (!runningApplicationWithProcessIdentifier(pid)) return false;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    auto it = state().refused.find(pid);
    if (it != state().refused.end() && it->second) return false;
  }
  // This runs after the lock is released, since it updates the workspace's own state.
  sim::setFrontmostApplication(pid);
  return true;
}

int64_t applicationActivationPolicy(int32_t pid) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().policies.find(pid);
  // A pid whose policy was never set reads as 0.
  return it == state().policies.end() ? 0 : it->second;
}

void sim::setActivationPolicy(int32_t pid, int64_t policy) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().policies[pid] = policy;
}

void sim::setActivationRefused(int32_t pid, bool refused) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().refused[pid] = refused;
}

std::vector<sim::ActivationEvent> sim::activationLog() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().log;
}

}  // namespace vumo::platform
