// The system log. Lines are written verbatim, never used as a format.
#pragma once

#include <string_view>

namespace vumo::platform {

// Writes one line to standard error and, where a log daemon runs, to the system log.
void writeSystemLog(std::string_view line);

}  // namespace vumo::platform
