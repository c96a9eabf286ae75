/*
 * Holds the simulated Accessibility trust flag; it is false at start and after each reset, and
 * only sim::setAccessibilityTrusted sets it.
 */
#include "vumo/platform/accessibility.h"

#include <atomic>

#include "vumo/platform/sim_control.h"

namespace vumo::platform {
namespace {

std::atomic<bool> trusted{false};
sim::ResetRegistrar reset([] { trusted = false; });

}  // namespace

bool axIsProcessTrusted() { return trusted.load(); }

void sim::setAccessibilityTrusted(bool value) { trusted = value; }

}  // namespace vumo::platform
