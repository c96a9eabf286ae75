/*
 * Keeps the folders an extraction's members name as one tree, stored in a vector of entries. A
 * hash set of node numbers indexes them by (parent, name); its hash and equality read names from
 * the vector, so each name is stored only once. Growth is capped by a byte limit, and access goes
 * through a shared mutex. A folder can be marked checked, or proven for the current epoch, and a
 * new epoch drops every proof at once. DeepFolders caches open directory descriptors per node and
 * epoch, evicting the least recently used, and can reach an ancestor by opening ".." upward.
 */
#include "path_tree.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include "io_error.h"

namespace vumo::archive {
namespace {

// What a folder costs beyond its name: its record, its index entry and the index's bucket.
constexpr size_t kEntryCost = 112;

// Orders "name" against "name/", as the bytes of the paths they begin compare: a folder's own
// path sorts before every path below it, and '/' against the byte that stands there otherwise.
int compareKeys(std::string_view a, bool aBelow, std::string_view b, bool bBelow) {
  // Example: "a" as a folder sorts before "a-b", because its end (-1) is lower than '-'.
  // Everything below "a" (as "a/") sorts after "a-b", because '/' is greater than '-'.
  size_t common = std::min(a.size(), b.size());
  if (int c = std::memcmp(a.data(), b.data(), common)) return c;
  auto byteAt = [](std::string_view s, bool below, size_t i) -> int {
    if (i < s.size()) return static_cast<unsigned char>(s[i]);
    // A key marked below reads one '/' past its end, then -1 like any ended key.
    return i == s.size() && below ? '/' : -1;
  };
  for (size_t i = common;; ++i) {
    int x = byteAt(a, aBelow, i), y = byteAt(b, bBelow, i);
    if (x != y) return x < y ? -1 : 1;
    if (x == -1) return 0;
  }
}

}  // namespace

// Entry 0 is the root. Hash and Equal hold this tree's address so they can read entries_.
PathTree::PathTree(size_t limitBytes) : limit_(limitBytes), index_(16, Hash{this}, Equal{this}) {
  entries_.push_back(Entry{kRoot});
}

// A stored node hashes as its (parent, name) key, so a lookup by key finds it without building a
// node.
size_t PathTree::Hash::operator()(Node node) const {
  const Entry& entry = tree->entries_[node];
  return (*this)(Key{entry.parent, entry.name});
}

size_t PathTree::Hash::operator()(const Key& key) const {
  size_t h = std::hash<std::string_view>{}(key.name);
  // The parent number is mixed in, so the same name under different parents hashes apart.
  return h ^ (key.parent + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

bool PathTree::Equal::operator()(const Key& a, Node b) const {
  const Entry& entry = tree->entries_[b];
  return entry.parent == a.parent && entry.name == a.name;
}

// The caller holds the unique lock. A new folder costs kEntryCost plus its name length; for
// example, "src" costs 115. Entries stay fewer than UINT32_MAX, the value folderMemberOrder uses
// to mean no node.
PathTree::Node PathTree::childLocked(Node parent, std::string_view name) {
  auto found = index_.find(Key{parent, name});
  if (found != index_.end()) return *found;
  size_t cost = kEntryCost + name.size();
  if (bytes_ + cost > limit_ || entries_.size() >= UINT32_MAX) {
    throw IoError::plain(IoKind::InvalidInput, "the archive's folders need more than the " +
                                                   std::to_string(limit_ >> 20) +
                                                   " MiB kept for them");
  }
  entries_.push_back(Entry{parent, false, false, 0, 0, std::string(name)});
  Node node = static_cast<Node>(entries_.size() - 1);
  index_.insert(node);
  bytes_ += cost;
  return node;
}

// Returns in nodes the folders for names from the root down, creating missing ones, and returns
// how many leading nodes are proven in the current epoch. With a memo, the prefix shared with the
// previous walk is reused. For example, after a/b/c, walking a/b/d looks up only d.
size_t PathTree::walk(std::span<const std::string_view> names, std::vector<Node>& nodes,
                      WalkMemo* memo) {
  size_t shared = 0;
  if (memo) {
    auto memoName = [&](size_t i) {
      size_t begin = i == 0 ? 0 : memo->ends[i - 1];
      return std::string_view(memo->names).substr(begin, memo->ends[i] - begin);
    };
    size_t limit = std::min(names.size(), memo->nodes.size());
    while (shared < limit && memoName(shared) == names[shared]) ++shared;
    nodes.assign(memo->nodes.begin(), memo->nodes.begin() + static_cast<ptrdiff_t>(shared));
  } else {
    nodes.clear();
  }
  nodes.reserve(names.size());
  size_t proven = 0;
  {
    std::unique_lock lock(mutex_);
    Node at = shared == 0 ? kRoot : nodes.back();
    for (size_t i = shared; i < names.size(); ++i) {
      at = childLocked(at, names[i]);
      nodes.push_back(at);
    }
    while (proven < nodes.size() && entries_[nodes[proven]].provenEpoch == epoch_) ++proven;
  }
  if (memo) {
    // The memo keeps its names back to back with end offsets. It is cut back to the shared prefix,
    // then extended with this walk's new names.
    memo->names.resize(shared == 0 ? 0 : memo->ends[shared - 1]);
    memo->ends.resize(shared);
    for (size_t i = shared; i < names.size(); ++i) {
      memo->names.append(names[i]);
      memo->ends.push_back(memo->names.size());
    }
    memo->nodes.assign(nodes.begin(), nodes.end());
  }
  return proven;
}

PathTree::Node PathTree::parent(Node node) const {
  std::shared_lock lock(mutex_);
  return entries_[node].parent;
}

std::string PathTree::name(Node node) const {
  std::shared_lock lock(mutex_);
  return entries_[node].name;
}

// Empty and "." components are skipped, so "a//./b" finds the same node as "a/b", and an empty
// path gives the root. ".." is looked up as an ordinary name.
std::optional<PathTree::Node> PathTree::find(std::string_view relativePath) const {
  std::shared_lock lock(mutex_);
  Node at = kRoot;
  while (!relativePath.empty()) {
    size_t slash = relativePath.find('/');
    std::string_view name = relativePath.substr(0, slash);
    relativePath = slash == std::string_view::npos ? "" : relativePath.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    auto found = index_.find(Key{at, name});
    if (found == index_.end()) return std::nullopt;
    at = *found;
  }
  return at;
}

void PathTree::prove(std::span<const Node> nodes) {
  std::unique_lock lock(mutex_);
  for (Node node : nodes) entries_[node].provenEpoch = epoch_;
}

// Raising the epoch makes every stored provenEpoch stale at once, without touching the entries.
void PathTree::forgetProofs() {
  std::unique_lock lock(mutex_);
  ++epoch_;
}

uint64_t PathTree::proofEpoch() const {
  std::shared_lock lock(mutex_);
  return epoch_;
}

bool PathTree::checked(Node node) const {
  std::shared_lock lock(mutex_);
  return entries_[node].checked;
}

void PathTree::setChecked(std::span<const Node> nodes) {
  std::unique_lock lock(mutex_);
  for (Node node : nodes) entries_[node].checked = true;
}

void PathTree::setFolderMode(Node node, uint32_t mode) {
  std::unique_lock lock(mutex_);
  Entry& entry = entries_[node];
  if (!entry.hasMode) ++folderMembers_;
  entry.hasMode = true;
  entry.mode = mode;
}

// Lists folders with a recorded mode in descending byte order of their paths, so each folder comes
// after everything below it. For example, "a", "a/b" and "c" give c, a/b, a.
std::vector<PathTree::Node> PathTree::folderMemberOrder() const {
  // Only the folders members name and the folders above them are visited.
  const size_t count = entries_.size();
  std::vector<char> visited(count, 0);
  for (Node node = 1; node < count; ++node) {
    if (!entries_[node].hasMode) continue;
    // The climb toward the root stops at a folder already marked, since those above it are marked
    // too.
    for (Node at = node; at != kRoot && !visited[at]; at = entries_[at].parent) visited[at] = 1;
  }
  constexpr Node kNone = UINT32_MAX;
  std::vector<Node> firstChild(count, kNone), nextSibling(count, kNone);
  for (Node node = 1; node < count; ++node) {
    if (!visited[node]) continue;
    Node parent = entries_[node].parent;
    // Children are linked in reverse order; itemsOf sorts them anyway.
    nextSibling[node] = firstChild[parent];
    firstChild[parent] = node;
  }

  // A walk with a stack of its own, however deep the tree: each folder's children as two items,
  // what lies below the child and the child itself, in descending order of the paths they stand
  // for; every path below a folder sorts after the folder's own path.
  struct Item {
    Node node;
    bool below;
  };
  auto itemsOf = [&](Node parent) {
    std::vector<Item> items;
    for (Node child = firstChild[parent]; child != kNone; child = nextSibling[child]) {
      // A child gets a "below" item only if it has marked children, and a self item only if it has
      // a mode.
      if (firstChild[child] != kNone) items.push_back({child, true});
      if (entries_[child].hasMode) items.push_back({child, false});
    }
    std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
      return compareKeys(entries_[a.node].name, a.below, entries_[b.node].name, b.below) > 0;
    });
    return items;
  };
  std::vector<Node> order;
  // folderMembers_ counts exactly the entries with a mode, which is the final size of order.
  order.reserve(folderMembers_);
  std::vector<std::pair<std::vector<Item>, size_t>> stack;
  stack.emplace_back(itemsOf(kRoot), 0);
  while (!stack.empty()) {
    auto& [items, next] = stack.back();
    if (next == items.size()) {
      stack.pop_back();
      continue;
    }
    Item item = items[next++];
    if (item.below) {
      stack.emplace_back(itemsOf(item.node), 0);
    } else {
      order.push_back(item.node);
    }
  }
  return order;
}

// Returns -1 on a miss. A slot from an older epoch is dropped and also counts as a miss. A hit
// updates the slot's use time and last_.
int DeepFolders::get(PathTree::Node node, uint64_t epoch) {
  auto found = slots_.find(node);
  if (found == slots_.end()) return -1;
  if (found->second.epoch != epoch) {
    slots_.erase(found);
    return -1;
  }
  found->second.used = ++clock_;
  last_ = node;
  return found->second.fd.get();
}

int DeepFolders::put(PathTree::Node node, uint64_t epoch, platform::UniqueFd fd) {
  // Evicts only when a new node would exceed capacity. The oldest slot is found by a linear scan
  // over use times.
  if (!slots_.count(node) && slots_.size() >= capacity_) {
    auto oldest = std::min_element(slots_.begin(), slots_.end(), [](const auto& a, const auto& b) {
      return a.second.used < b.second.used;
    });
    slots_.erase(oldest);
  }
  Slot& slot = slots_[node];
  slot.epoch = epoch;
  slot.used = ++clock_;
  slot.fd = std::move(fd);
  last_ = node;
  return slot.fd.get();
}

int DeepFolders::up(const PathTree& tree, PathTree::Node node, uint64_t epoch) {
  constexpr int kMostSteps = 4;
  std::vector<PathTree::Node> path{last_};
  // path holds last_ and then its ancestors, at most four steps up, stopping at node or the root.
  while (path.back() != node && path.back() != PathTree::kRoot && path.size() <= kMostSteps) {
    path.push_back(tree.parent(path.back()));
  }
  // Fails when node is not reached within four steps, or when node is last_ itself.
  if (path.back() != node || path.size() < 2) return -1;
  int current = get(path.front(), epoch);
  for (size_t i = 1; current >= 0 && i < path.size(); ++i) {
    // Each step opens ".." from the current folder and checks that the child it came from is the
    // same device and inode as the named entry in that parent. A folder moved or replaced since it
    // was opened therefore ends the climb. Each ancestor reached is cached.
    platform::UniqueFd parent(::openat(current, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat below, entry;
    if (parent.get() < 0 || ::fstat(current, &below) != 0 ||
        ::fstatat(parent.get(), tree.name(path[i - 1]).c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        below.st_dev != entry.st_dev || below.st_ino != entry.st_ino) {
      return -1;
    }
    current = put(path[i], epoch, std::move(parent));
  }
  return current;
}

}  // namespace vumo::archive
