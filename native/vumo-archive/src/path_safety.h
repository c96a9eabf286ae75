// The strict path rules a member must pass to be written by the parallel writers, and the
// replacement of an existing file by a hard-link member.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "io_error.h"
#include "path_tree.h"
#include "tar_reader.h"

namespace vumo::archive {

// Ancestor folders already known to be real directories or not yet existing, for one
// extraction: the checked folders of the extraction's tree of folders.
using ParentDirCache = PathTree;

// The batch key of a member path: its components lower-cased and joined with '/', or none when
// any component is not plainly safe on every file system (root, "..", characters outside
// [0-9A-Za-z._-@+()[]{}], a final '.', a reserved device name).
std::optional<std::string> sanitize_entry_path(std::string_view path);

// Whether every existing ancestor of `path` below `destination` is a real directory (not a
// symbolic link). Ancestors that passed are cached; a status failure other than "not found"
// throws. `lstatFn` is the status call (errno on failure), replaceable for tests.
using LstatFn = std::function<int(const char* path, bool& isDirectory)>;
bool check_parent_chain(const std::string& destination, std::string_view path,
                        ParentDirCache& cache, const LstatFn& lstatFn = {});

// Names temporary links; shared by every extraction of the process.
extern std::atomic<uint64_t> link_name_counter;
constexpr int kLinkNameAttempts = 128;
std::string temporary_link_name(uint64_t counter);

// Replaces the file standing at a hard-link member's path by a link to its target, through a
// temporary link renamed over it. Returns normally when the member counts as unpacked; throws
// `unpackError` when the member may not be replaced this way, or the failure that stopped it.
void replace_hard_link(const TarMember& member, const std::string& destination,
                       const IoError& unpackError);

}  // namespace vumo::archive
