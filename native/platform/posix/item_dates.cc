#include "vumo/platform/item_dates.h"

#include <sys/stat.h>

namespace vumo::platform {

std::optional<std::chrono::system_clock::time_point> itemModificationDateNoFollow(
    const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace vumo::platform
