// The disk-image tool ("/usr/bin/hdiutil"): run with arguments, its standard output captured
// to the end, standard input and standard error inherited.
//
// Simulated: the tool knows "info -plist", whose output is the listing of attached images.
// The listing comes from, in this order: the test override below; the environment variable
// VUMO_SIM_HDIUTIL_INFO_PLIST (the output itself); VUMO_SIM_HDIUTIL_INFO_PLIST_FILE (a file
// holding it; an unreadable file makes the tool exit with status 1); otherwise a listing with
// no images, as on a machine with nothing attached. Other arguments exit with status 1.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vumo::platform {

struct DiskImageToolRun {
  bool launched = false;  // false when the tool could not be started
  int exitStatus = 0;
  std::string standardOutput;
};

DiskImageToolRun runDiskImageTool(const std::vector<std::string>& arguments);

namespace sim {
// Replaces what "info -plist" does; nothing returns to the environment's listing (the reset).
void setDiskImageToolInfo(std::optional<DiskImageToolRun> run);
}  // namespace sim

}  // namespace vumo::platform
