// The dates the file system keeps for an item, in the system clock's terms, so that the system's
// code needs no platform's stat layout.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vumo::platform {

// When the item at `path` was last modified; a symbolic link's own date, not its target's.
// Nothing when there is no item there.
std::optional<std::chrono::system_clock::time_point> itemModificationDateNoFollow(
    const std::string& path);
// When the open file was last modified; nothing when the descriptor cannot be asked.
std::optional<std::chrono::system_clock::time_point> fileModificationDate(int fd);

}  // namespace vumo::platform
