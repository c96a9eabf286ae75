// The disk images attached to the machine, as the disk-image tool lists them, and the one the
// installer runs from.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vumo/installer/disk_image.h"
#include "vumo/platform/disk_image_tool.h"

namespace vumo::installer {

// Runs the disk-image tool with the given arguments.
using DiskImageToolRunner =
    std::function<platform::DiskImageToolRun(const std::vector<std::string>& arguments)>;

// The images of a "hdiutil info -plist" listing (any property-list format), in listing order;
// empty when the output is not such a listing.
std::vector<MountedImage> parseMountedImages(std::string_view listing);

// Lists the attached images with "info -plist"; empty when the tool cannot be started, exits
// with a non-zero status or prints something else. Never fails, logs nothing.
std::vector<MountedImage> mountedImages(
    const DiskImageToolRunner& run = platform::runDiskImageTool);

// The path of the disk image the installer at `installerPath` (default: the main bundle) runs
// from, chosen by selectInstallerDmg; nothing when there is none.
std::optional<std::string> mountedInstallerDmgURL(
    const std::string& payloadVersion, const std::string& installerPath,
    const DiskImageToolRunner& run = platform::runDiskImageTool);
std::optional<std::string> mountedInstallerDmgURL(const std::string& payloadVersion);

}  // namespace vumo::installer
