// Accessibility trust of this process.
#pragma once

namespace vumo::platform {

// Whether the user has granted this process Accessibility access; never prompts.
bool axIsProcessTrusted();

namespace sim {
void setAccessibilityTrusted(bool trusted);
}

}  // namespace vumo::platform
