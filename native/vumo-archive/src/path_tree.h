// The folders one extraction has met below its destination, as a tree of names: each folder is
// its parent and its last component, so a folder costs its own name and a few words, however deep
// it lies. The tree carries what the extraction knows of each folder: whether it was found or
// made as a real folder, the parent-chain check's cache, and the mode a folder member gives it
// once every other member is written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vumo/platform/unique_fd.h"

namespace vumo::archive {

// What the tree may hold, its names and records together. Past it the extraction fails rather
// than growing without end.
constexpr size_t kPathTreeLimit = size_t{64} << 20;

class PathTree {
 public:
  using Node = uint32_t;
  static constexpr Node kRoot = 0;  // the destination itself

  // The last path one thread walked: the next walk takes the folders the two paths share from it
  // without looking them up, as members that follow one another mostly share their folders.
  struct WalkMemo {
    std::string names;  // the names, one after another
    std::vector<size_t> ends;
    std::vector<Node> nodes;
  };

  explicit PathTree(size_t limitBytes = kPathTreeLimit);
  PathTree(const PathTree&) = delete;
  PathTree& operator=(const PathTree&) = delete;

  // The nodes of the folders `names` (normal components, outermost first) below the destination,
  // made where missing, into `nodes`; returns how many of them, from the first, are proven.
  // Throws an IoError of kind InvalidInput when the tree would pass its limit.
  size_t walk(std::span<const std::string_view> names, std::vector<Node>& nodes,
              WalkMemo* memo = nullptr);
  Node parent(Node node) const;
  std::string name(Node node) const;
  // The node of a '/'-separated relative path, when the tree holds it.
  std::optional<Node> find(std::string_view relativePath) const;

  // A folder is proven once found or made as a real folder, reached from the destination through
  // real folders only; what lies inside it then lies inside the destination without another look.
  // The proof holds until `forgetProofs`, which the unpacker calls when it removes a folder.
  void prove(std::span<const Node> nodes);
  void forgetProofs();
  uint64_t proofEpoch() const;

  // The parent-chain check's cache: folders known to be real folders or missing (engine only).
  bool checked(Node node) const;
  void setChecked(std::span<const Node> nodes);

  // The mode a folder member gives the folder at the end; a later member of the same folder
  // replaces an earlier one's (engine only).
  void setFolderMode(Node node, uint32_t mode);

  // The folders that folder members name, deepest first: each after everything below it, and
  // otherwise in the descending byte order of their paths. Called once every other member is
  // written, with no other thread using the tree; `visit` gets each folder's names, outermost
  // first, and its mode.
  template <typename Visit>
  void forEachFolderMember(Visit&& visit) const;

 private:
  struct Entry {
    Node parent;
    bool checked = false;
    bool hasMode = false;
    uint32_t mode = 0;
    uint64_t provenEpoch = 0;
    std::string name;
  };
  struct Key {
    Node parent;
    std::string_view name;
  };
  struct Hash {
    using is_transparent = void;
    const PathTree* tree;
    size_t operator()(Node node) const;
    size_t operator()(const Key& key) const;
  };
  struct Equal {
    using is_transparent = void;
    const PathTree* tree;
    bool operator()(Node a, Node b) const { return a == b; }
    bool operator()(const Key& a, Node b) const;
    bool operator()(Node a, const Key& b) const { return (*this)(b, a); }
  };

  Node childLocked(Node parent, std::string_view name);
  // The folder members' order, computed over the tree.
  std::vector<Node> folderMemberOrder() const;

  const size_t limit_;
  size_t bytes_ = 0;
  size_t folderMembers_ = 0;
  uint64_t epoch_ = 1;
  mutable std::shared_mutex mutex_;
  std::deque<Entry> entries_;
  std::unordered_set<Node, Hash, Equal> index_;
};

template <typename Visit>
void PathTree::forEachFolderMember(Visit&& visit) const {
  std::vector<std::string_view> names;
  for (Node node : folderMemberOrder()) {
    names.clear();
    for (Node at = node; at != kRoot; at = entries_[at].parent) names.push_back(entries_[at].name);
    std::reverse(names.begin(), names.end());
    visit(std::span<const std::string_view>(names), entries_[node].mode);
  }
}

// Open folders deep below the destination, by node, for one thread: a path too long for one
// system call is reached by opening one folder in another, and the folders opened on the way are
// kept for the members that follow. Holds at most `capacity` descriptors.
class DeepFolders {
 public:
  explicit DeepFolders(size_t capacity = 64) : capacity_(capacity) {}

  // The open folder of `node` while it is still proven in `epoch`, or -1.
  int get(PathTree::Node node, uint64_t epoch);
  // Keeps `fd` for `node`, letting the least recently used go; returns the descriptor kept.
  int put(PathTree::Node node, uint64_t epoch, platform::UniqueFd fd);
  // The open folder of `node` reached from the folder used last, when that lies a few levels
  // below it, by its parent entries: what finishing folders deepest first asks for. Each step is
  // checked to hold the folder it came from under its name. -1 when it cannot be had so.
  int up(const PathTree& tree, PathTree::Node node, uint64_t epoch);

 private:
  struct Slot {
    uint64_t epoch;
    uint64_t used;
    platform::UniqueFd fd;
  };
  size_t capacity_;
  uint64_t clock_ = 0;
  PathTree::Node last_ = PathTree::kRoot;
  std::unordered_map<PathTree::Node, Slot> slots_;
};

}  // namespace vumo::archive
