/*
 * Simulates the disk-image tool, answering only "info -plist". A test override comes first.
 * Otherwise the listing comes from the VUMO_SIM_HDIUTIL_INFO_PLIST text, then from the file named
 * by VUMO_SIM_HDIUTIL_INFO_PLIST_FILE, then from an empty listing with no images. Any other
 * arguments give status 1 and no output.
 */
#include "vumo/platform/disk_image_tool.h"

#include <cstdlib>
#include <mutex>

#include "vumo/platform/file_io.h"
#include "vumo/platform/sim_control.h"

namespace vumo::platform {
namespace {

// A cap of 16 MiB on a listing file.
constexpr size_t kMaxListingBytes = size_t{16} << 20;

constexpr const char* kEmptyListing =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict>\n\t<key>framework</key>\n\t<string>0</string>\n"
    "\t<key>images</key>\n\t<array/>\n</dict>\n</plist>\n";

std::mutex mutex;
std::optional<DiskImageToolRun> override;
sim::ResetRegistrar reset([] {
  std::lock_guard<std::mutex> lock(mutex);
  override.reset();
});

DiskImageToolRun infoFromEnvironment() {
  if (const char* text = std::getenv("VUMO_SIM_HDIUTIL_INFO_PLIST")) {
    return {true, 0, text};
  }
  if (const char* file = std::getenv("VUMO_SIM_HDIUTIL_INFO_PLIST_FILE")) {
    DiskImageToolRun run{true, 0, {}};
    // A file that cannot be read, or is over the cap, gives status 1 with empty output.
    if (readFile(file, run.standardOutput, kMaxListingBytes) != 0) run = {true, 1, {}};
    return run;
  }
  return {true, 0, kEmptyListing};
}

}  // namespace

DiskImageToolRun runDiskImageTool(const std::vector<std::string>& arguments) {
  // The match is exact, so order and count matter: "-plist info" is refused.
  if (arguments != std::vector<std::string>{"info", "-plist"}) return {true, 1, {}};
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (override) return *override;
  }
  return infoFromEnvironment();
}

void sim::setDiskImageToolInfo(std::optional<DiskImageToolRun> run) {
  std::lock_guard<std::mutex> lock(mutex);
  override = std::move(run);
}

}  // namespace vumo::platform
