#include "vumo/platform/system_log.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vumo::platform {

void writeSystemLog(std::string_view line) {
  std::string text(line);
  ::syslog(LOG_NOTICE, "%s", text.c_str());
  text.push_back('\n');
  // One write per line so that lines of concurrent writers do not interleave.
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace vumo::platform
