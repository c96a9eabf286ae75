/*
 * Writes the line plus a newline to standard error, looping over short writes and EINTR; on any
 * other error the rest is silently dropped.
 */
#include "vumo/platform/program_log.h"

#include <errno.h>
#include <unistd.h>

#include <string>

namespace vumo::platform {

void writeSystemLog(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      // Interrupted before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace vumo::platform
