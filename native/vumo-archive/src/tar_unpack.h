// Writing one tar member below a destination directory. The destination given is canonical
// (absolute, symbolic links resolved); every parent a member is written into must resolve inside
// it. Failures are IoErrors that name the member and wrap the underlying error.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "byte_stream.h"
#include "tar_reader.h"

namespace vumo::archive {

// Directories below the canonical destination that this extraction found or made as real
// directories, reached from the destination through real directories only (no symbolic link on
// the way): a member whose parent is one of them lies inside the destination without another
// look at the file system. The proof holds for the rest of the extraction because the unpacker
// removes a directory only where a symbolic link member replaces an empty one, and then forgets
// it. Shared by the extraction's threads.
class ProvenDirs {
 public:
  bool contains(const std::string& dir) const;
  void add(const std::string& dir);
  // Forgets `dir` and everything below it.
  void forget(const std::string& dir);

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_set<std::string> dirs_;
};

// Whether members of this type are written at all: device nodes, FIFOs, global pax headers and
// volume labels are skipped, and nothing is made for them, not even their parent directories.
bool isWrittenType(char type);

// Members of types not written are skipped (false). Root and "." components of the member path
// are ignored; a path with a ".." component or
// without a parent is skipped (false); one whose path or link name holds a NUL byte fails with
// kind InvalidInput. `data` supplies the member's data (regular files only).
// Regular files always go into a newly created file: whatever stood at the path is unlinked
// first, so a symbolic link there is replaced and never written through.
// With `proven`, parents already proven need no further check, and those that pass are added.
bool unpackIn(const TarMember& member, ByteSource* data, const std::string& destination,
              ProvenDirs* proven = nullptr);

// One component of a member path, as a path parser takes it apart: a leading '/' is the root,
// repeated separators collapse, "." is the current and ".." the parent directory.
struct PathComponent {
  enum class Kind { Root, Current, Parent, Normal };
  Kind kind;
  std::string_view text;
};
std::vector<PathComponent> pathComponents(std::string_view path);

// Filesystem helpers shared with the path checks.
// `relative` below `base`; an absolute `relative` stands alone.
std::string joinPath(const std::string& base, const std::string& relative);
// The canonical form of `path` (symbolic links resolved); throws the OS error.
std::string canonicalize(const std::string& path);
// Whether canonical `path` is `root` or lies below it, component-wise.
bool isWithin(const std::string& path, const std::string& root);
// Creates `path` and its missing parents with mode 0777 before the umask; an existing
// directory is accepted.
void createDirAll(const std::string& path);
// Parent of an absolute or relative path, "" when it has none.
std::string parentOf(const std::string& path);

}  // namespace vumo::archive
