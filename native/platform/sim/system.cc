/*
 * Holds the simulated operating system version behind a mutex, starting at 15.0.0. Tests change it
 * with setOperatingSystemVersion, and the desktop reset puts the default back.
 */
#include "vumo/platform/system.h"

#include <mutex>

#include "vumo/platform/sim_control.h"

namespace vumo::platform {
namespace {

constexpr OperatingSystemVersion kDefault{15, 0, 0};
std::mutex mutex;
OperatingSystemVersion current = kDefault;
sim::ResetRegistrar reset([] {
  std::lock_guard<std::mutex> lock(mutex);
  current = kDefault;
});

}  // namespace

OperatingSystemVersion operatingSystemVersion() {
  std::lock_guard<std::mutex> lock(mutex);
  return current;
}

void sim::setOperatingSystemVersion(OperatingSystemVersion version) {
  std::lock_guard<std::mutex> lock(mutex);
  current = version;
}

}  // namespace vumo::platform
