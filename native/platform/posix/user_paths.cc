// On Linux the programs' surroundings can be moved under a test root: VUMO_SIM_HOME and
// VUMO_SIM_APPLICATIONS_DIR stand in for the user's home and /Applications.
#include "vumo/platform/user_paths.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

namespace vumo::platform {
namespace {

std::string fromEnvironment(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

}  // namespace

std::string homeDirectoryForCurrentUser() {
  std::string home = fromEnvironment("VUMO_SIM_HOME");
  if (!home.empty()) return home;
  home = fromEnvironment("HOME");
  if (!home.empty()) return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

std::string applicationSupportDirectory() {
  return homeDirectoryForCurrentUser() + "/Library/Application Support";
}

std::string applicationsDirectory() {
  std::string dir = fromEnvironment("VUMO_SIM_APPLICATIONS_DIR");
  return dir.empty() ? "/Applications" : dir;
}

}  // namespace vumo::platform
