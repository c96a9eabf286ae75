// Well-known directories of the current user and the system.
#pragma once

#include <string>

namespace vumo::platform {

// The current user's home directory.
std::string homeDirectoryForCurrentUser();
// The user's Application Support directory (home + "/Library/Application Support").
std::string applicationSupportDirectory();
// Where applications are installed ("/Applications").
std::string applicationsDirectory();

}  // namespace vumo::platform
