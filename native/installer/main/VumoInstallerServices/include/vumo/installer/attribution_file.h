// The attribution file "pc-attribution.json": in the directory named by the identity's
// attributionDirName inside the user's Application Support directory. The main application
// reads it; the installer reads it before an install and rewrites it after a successful one.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "vumo/installer/installer_error.h"
#include "vumo/installer/installer_identity.h"

namespace vumo::installer {

inline constexpr const char* attributionFileName = "pc-attribution.json";

// The file's path; creates the Application Support and attribution directories on the way.
// `homeDirectory` defaults to the current user's. Throws Error with the file system's error.
std::string attributionFileURL(const InstallerIdentity& identity);
std::string attributionFileURL(const InstallerIdentity& identity, const std::string& homeDirectory);

// The stored record when the file holds a JSON object; nothing otherwise. Never fails, logs
// nothing; creates the attribution directory like attributionFileURL.
std::optional<nlohmann::json> readAttributionState(const InstallerIdentity& identity);
std::optional<nlohmann::json> readAttributionState(const InstallerIdentity& identity,
                                                   const std::string& homeDirectory);

// Stores the record as compact JSON with sorted keys, atomically (a reader sees the old or the
// new file). Throws Error: the serializer's (before anything is created on disk) or the file
// system's.
void writeAttributionState(const nlohmann::json& state, const InstallerIdentity& identity);
void writeAttributionState(const nlohmann::json& state, const InstallerIdentity& identity,
                           const std::string& homeDirectory);

}  // namespace vumo::installer
