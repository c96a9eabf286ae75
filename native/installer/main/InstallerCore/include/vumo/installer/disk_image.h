// Which attached disk image the installer runs from, the download id in a disk image's file
// name, and the attribution record written for the main application.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vumo::installer {

struct MountedImage {
  std::string imagePath;
  std::vector<std::string> mountPoints;

  bool operator==(const MountedImage&) const = default;
};

// "0c" and 32 lowercase hex digits at the end of the name before ".dmg" (any case), after an
// optional " (N)"; nothing otherwise.
std::optional<std::string> parseDownloadId(const std::string& installerFilename);

// The image whose mount point holds the installer (innermost wins); failing that, the single
// distinct image with a download id, preferring names that contain the payload version.
std::optional<std::string> selectInstallerDmg(const std::vector<MountedImage>& images,
                                              const std::string& installerPath,
                                              const std::string& payloadVersion);

// The record for pc-attribution.json. An earlier record with a string "install_id" is final and
// comes back unchanged.
nlohmann::json buildAttributionState(const std::optional<nlohmann::json>& previous,
                                     const std::optional<std::string>& downloadId,
                                     const std::string& installId,
                                     const std::optional<std::string>& sourceFilename,
                                     bool targetExisted, bool historicalUse, int64_t installTimeMs);

}  // namespace vumo::installer
