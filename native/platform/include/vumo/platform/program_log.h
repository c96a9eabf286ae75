// The system log of a program. On this platform a program's log is its standard error: each
// call writes one line, verbatim (never as a format), in a single write so that lines from
// several threads do not interleave.
#pragma once

#include <string_view>

namespace vumo::platform {

void writeSystemLog(std::string_view line);

}  // namespace vumo::platform
