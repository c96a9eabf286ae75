// Symbolic links seen as links: whether an item is one, and where a path leads once every link
// in it has been followed.
#pragma once

#include <optional>
#include <string>

namespace vumo::platform {

// Whether the item at `path` is itself a symbolic link (a final link is not followed).
bool isSymbolicLink(const std::string& path);

// The absolute path that `path` leads to with every symbolic link in it followed; nothing when
// some part of it does not exist (a dangling link included).
std::optional<std::string> resolvingSymbolicLinks(const std::string& path);

}  // namespace vumo::platform
