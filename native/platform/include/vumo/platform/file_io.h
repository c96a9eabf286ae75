// Whole-file reads and atomic writes, directory creation with permissions, and the user's
// standard directories. Failures come back as errno values (0 on success).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vumo::platform {

// The user domain's Application Support directory inside `homeDirectory`
// ("Library/Application Support"); not created here.
std::string userApplicationSupportDirectory(const std::string& homeDirectory);

int readFile(const std::string& path, std::string& out);

// Creates `path` and every missing parent, each new one with exactly `mode`; an existing
// directory is no error and keeps its permissions (ENOTDIR when something else is there).
int createDirectories(const std::string& path, uint32_t mode);

// Writes `data` into a temporary file beside `path` and renames it over `path`, so readers see
// the old or the new content. With `mode` the file is created with exactly those permissions
// from the start; without, with the ordinary ones (0666 less the umask). On failure the old
// file is unchanged and no temporary file stays.
int replaceFileAtomically(const std::string& path, std::string_view data,
                          std::optional<uint32_t> mode = std::nullopt);

int setPosixPermissions(const std::string& path, uint32_t mode);
int removeFile(const std::string& path);

// Free bytes of the volume holding `path` available to an ordinary user; nothing when the
// volume cannot be asked.
std::optional<int64_t> volumeAvailableCapacity(const std::string& path);

}  // namespace vumo::platform
