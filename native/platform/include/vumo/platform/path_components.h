// Components of slash-separated file paths, as the system's path strings take them apart.
#pragma once

#include <string>
#include <string_view>

namespace vumo::platform {

// The last component: trailing slashes are ignored, "/" stays "/".
std::string lastPathComponent(std::string_view path);

}  // namespace vumo::platform
