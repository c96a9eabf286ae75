/*
 * Modification times of filesystem items as system_clock time points, taken by path without
 * following a final symbolic link (lstat) or from an open descriptor (fstat); nothing when the
 * call fails.
 */
#include "vumo/platform/item_dates.h"

#include <sys/stat.h>

namespace vumo::platform {
namespace {

// Seconds and nanoseconds are summed before the cast, so sub-second precision survives as far as
// the clock's duration can hold it.
std::chrono::system_clock::time_point modificationDate(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> itemModificationDateNoFollow(
    const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return modificationDate(st);
}

std::optional<std::chrono::system_clock::time_point> fileModificationDate(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return modificationDate(st);
}

}  // namespace vumo::platform
