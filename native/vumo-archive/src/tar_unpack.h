// Writing one tar member below a destination directory. The destination given is canonical
// (absolute, symbolic links resolved); every parent a member is written into must resolve inside
// it. Failures are IoErrors that name the member and wrap the underlying error.
#pragma once

#include <atomic>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "byte_stream.h"
#include "path_tree.h"
#include "tar_reader.h"

namespace vumo::archive {

// What every member of one extraction is written against: the canonical destination and the
// folders met so far (shared by the extraction's threads).
struct UnpackContext {
  std::string destination;
  PathTree* tree = nullptr;
  // Raised when the extraction must stop; looked at between batch items and between the folders
  // of a long path.
  const std::atomic<bool>* stop = nullptr;
};

// What one thread keeps from member to member: open folders deep below the destination, and room
// for a path's names and folders, so that long paths are not allocated anew for each member.
struct UnpackScratch {
  DeepFolders deep;
  PathTree::WalkMemo memo;
  std::vector<std::string_view> names;
  std::vector<PathTree::Node> nodes;
};

// Whether members of this type are written at all: device nodes, FIFOs, global pax headers and
// volume labels are skipped, and nothing is made for them, not even their parent directories.
bool isWrittenType(char type);

// Members of types not written are skipped (false). Root and "." components of the member path
// are ignored; a path with a ".." component or without a parent is skipped (false); one whose
// path or link name holds a NUL byte fails with kind InvalidInput. `data` supplies the member's
// data (regular files only). Regular files always go into a newly created file: whatever stood at
// the path is unlinked first, so a symbolic link there is replaced and never written through.
// Missing parents are made one at a time below the last folder known to be real; a path too long
// for one system call is reached folder by folder. `scratch` is the calling thread's own.
bool unpackIn(const TarMember& member, ByteSource* data, const UnpackContext& context,
              UnpackScratch* scratch = nullptr);

// A folder member kept to the end, given as its path's names and its mode: made when missing,
// then given the permission bits of the mode.
void unpackFolder(std::span<const std::string_view> names, uint32_t mode,
                  const UnpackContext& context, UnpackScratch& scratch);

// Whether an entry `relativeLength` bytes below `destination` is beyond what one system call
// takes as a path.
bool tooLongForOneCall(const std::string& destination, size_t relativeLength);

// One component of a member path, as a path parser takes it apart: a leading '/' is the root,
// repeated separators collapse, "." is the current and ".." the parent directory.
struct PathComponent {
  enum class Kind { Root, Current, Parent, Normal };
  Kind kind;
  std::string_view text;
};
// The components of a path in order, parsed as the loop asks for them (nothing is allocated).
class PathComponents {
 public:
  class iterator {
   public:
    iterator() = default;
    explicit iterator(std::string_view path);
    const PathComponent& operator*() const { return current_; }
    const PathComponent* operator->() const { return &current_; }
    iterator& operator++();
    bool operator==(const iterator& other) const { return ended_ == other.ended_; }

   private:
    std::string_view path_;
    size_t next_ = 0;
    PathComponent current_{PathComponent::Kind::Root, {}};
    bool ended_ = true;
  };
  explicit PathComponents(std::string_view path) : path_(path) {}
  iterator begin() const { return iterator(path_); }
  iterator end() const { return iterator(); }

 private:
  std::string_view path_;
};
inline PathComponents pathComponents(std::string_view path) { return PathComponents(path); }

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
