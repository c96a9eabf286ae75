// Naming the calling thread, as debuggers and process listings show it.
#pragma once

#include <string>

namespace vumo::platform {

// Names the calling thread. The system may keep only part of a long name (Linux keeps 15
// bytes).
void setCurrentThreadName(const std::string& name);

}  // namespace vumo::platform
