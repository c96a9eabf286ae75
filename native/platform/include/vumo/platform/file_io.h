// Whole-file reads and atomic writes, directory creation with permissions, and the user's
// standard directories. Failures come back as errno values (0 on success).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vumo/platform/unique_fd.h"

namespace vumo::platform {

// The user domain's Application Support directory inside `homeDirectory`
// ("Library/Application Support"); not created here.
std::string userApplicationSupportDirectory(const std::string& homeDirectory);

// Whether opening a path follows a symbolic link in its last component.
enum class FinalLink { Follow, Refuse };

// Opens a file that someone else may have placed, for reading: never blocks on open (a FIFO
// with no writer would hold the caller for ever), and accepts only a regular file. Fails with
// ELOOP for a last-component link when links are refused, EISDIR for a directory, and EINVAL
// for anything else that is not a regular file (FIFO, socket, device). `out` owns the
// descriptor on success, in blocking mode again.
int openRegularFile(const std::string& path, UniqueFd& out, FinalLink link = FinalLink::Follow);
// The same for the entry `name` of the open folder `folder` (AT_FDCWD: a path as above).
int openRegularFileAt(int folder, const std::string& name, UniqueFd& out,
                      FinalLink link = FinalLink::Follow);

// Reads the whole of a regular file opened as openRegularFile does, holding at most `maxBytes`:
// a larger file fails with EFBIG and nothing is read beyond the limit. Nothing is allocated
// from what the file claims to hold beyond the limit either.
int readFile(const std::string& path, std::string& out, size_t maxBytes,
             FinalLink link = FinalLink::Follow);
// The same for an open descriptor, from its current offset.
int readFileDescriptor(int fd, std::string& out, size_t maxBytes);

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
