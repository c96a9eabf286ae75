// This application's activation, and the activation of other running applications.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vumo::platform {

// Whether this application is the active one (it is the frontmost application).
bool applicationIsActive();
// Whether the application object can yield activation (macOS 14 and later).
bool applicationCanYieldActivation();
void yieldActivationToApplication(int32_t pid);
// Activates the running application; false when it is gone or refuses.
bool activateRunningApplication(int32_t pid, uint64_t options);
// The running application's activation policy (0 regular, 1 accessory, 2 prohibited).
int64_t applicationActivationPolicy(int32_t pid);

namespace sim {
void setActivationPolicy(int32_t pid, int64_t policy);
void setActivationRefused(int32_t pid, bool refused);

struct ActivationEvent {
  std::string action;  // "yield" or "activate"
  int32_t pid = 0;
  uint64_t options = 0;
  bool onMainThread = false;
};
std::vector<ActivationEvent> activationLog();
}  // namespace sim

}  // namespace vumo::platform
