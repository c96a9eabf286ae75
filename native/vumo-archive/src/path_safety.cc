/*
 * Implements the path checks used by the parallel writers. sanitize_entry_path either turns a
 * member path into a lower-cased batch key or refuses it. check_parent_chain looks at a path's
 * ancestor folders under the destination and marks the ones that pass in the shared tree, so later
 * members skip them. replace_hard_link swaps an existing file for a hard link by way of a uniquely
 * named temporary. link_name_counter is process-wide, so temporaries from extractions running at
 * the same time get different names.
 */
#include "path_safety.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "tar_unpack.h"

namespace vumo::archive {

std::atomic<uint64_t> link_name_counter{0};

namespace {

// Bytes of 0x80 and above fail, so any non-ASCII name is refused. The c != 0 test is needed
// because strchr finds the string's own terminator for a NUL.
bool allowedByte(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return c != 0 && std::strchr("._-@+()[]{}", c) != nullptr;
}

// Compares lower-cased stems: con, prn, aux, nul, com1 to com9 and lpt1 to lpt9. com0 and com10
// pass.
bool reservedStem(std::string_view stem) {
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.substr(0, 3) == "com" || stem.substr(0, 3) == "lpt") &&
         stem[3] >= '1' && stem[3] <= '9';
}

// Returns 0 or the errno value. lstat does not follow links, so a symbolic link to a directory
// reports isDirectory false.
int defaultLstat(const char* path, bool& isDirectory) {
  struct stat st;
  if (::lstat(path, &st) != 0) return errno;
  isDirectory = S_ISDIR(st.st_mode);
  return 0;
}

}  // namespace

std::optional<std::string> sanitize_entry_path(std::string_view path) {
  std::string key;
  bool kept = false;
  for (const PathComponent& component : pathComponents(path)) {
    if (component.kind == PathComponent::Kind::Current) continue;
    if (component.kind != PathComponent::Kind::Normal) return std::nullopt;
    // Only ASCII passes the byte check, so it also settles UTF-8 validity.
    if (component.text.back() == '.') return std::nullopt;
    std::string lower;
    lower.reserve(component.text.size());
    for (unsigned char c : component.text) {
      if (!allowedByte(c)) return std::nullopt;
      lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    std::string_view stem(lower);
    // The stem is the text before the first dot. For example, "CON.tar.gz" lowers to "con.tar.gz"
    // with stem "con" and is refused.
    stem = stem.substr(0, stem.find('.'));
    if (reservedStem(stem)) return std::nullopt;
    if (kept) key.push_back('/');
    key += lower;
    kept = true;
  }
  // A path made only of "." components yields no key.
  if (!kept) return std::nullopt;
  return key;
}

bool check_parent_chain(const std::string& destination, std::string_view path,
                        ParentDirCache& cache, const LstatFn& lstatFn) {
  const LstatFn& status = lstatFn ? lstatFn : LstatFn(defaultLstat);
  std::vector<std::string_view> names;
  for (const PathComponent& component : pathComponents(path)) {
    if (component.kind == PathComponent::Kind::Normal) names.push_back(component.text);
  }
  // A path with one component has no ancestor below the destination to check.
  if (names.size() < 2) return true;
  std::span<const std::string_view> ancestors(names.data(), names.size() - 1);
  std::vector<PathTree::Node> nodes;
  cache.walk(ancestors, nodes);
  // Every ancestor is looked at in one buffer, cut short by a NUL where it ends.
  std::string full = destination;
  std::vector<size_t> ends;
  for (std::string_view name : ancestors) {
    if (full.back() != '/') full.push_back('/');
    full.append(name);
    ends.push_back(full.size());
  }
  std::vector<PathTree::Node> recorded;
  // Goes from the deepest ancestor upward and stops at the first one already checked. When a
  // folder is marked, every folder above it was either marked in the same pass or checked before.
  for (size_t i = ancestors.size(); i-- > 0;) {
    if (cache.checked(nodes[i])) break;
    char saved = full[ends[i]];
    full[ends[i]] = '\0';
    bool isDirectory = false;
    int err = status(full.c_str(), isDirectory);
    // The deepest end equals full.size(), where the string's own terminator already stands, so
    // nothing is restored there.
    if (ends[i] < full.size()) full[ends[i]] = saved;
    // "Not found" passes, because the folder does not exist yet and will be created.
    if (err != 0 && err != ENOENT) throw IoError::os(err);
    if (err == 0 && !isDirectory) return false;
    recorded.push_back(nodes[i]);
  }
  cache.setChecked(recorded);
  return true;
}

std::string temporary_link_name(uint64_t counter) {
  return ".vumo-archive-link-" + std::to_string(::getpid()) + "-" + std::to_string(counter);
}

void replace_hard_link(const TarMember& member, const std::string& destination,
                       const IoError& unpackError) {
  bool any = false;
  for (const PathComponent& component : pathComponents(member.path)) {
    if (component.kind == PathComponent::Kind::Normal)
      any = true;
    else if (component.kind != PathComponent::Kind::Current)
      throw unpackError;
  }
  std::string target = joinPath(destination, member.path);
  std::string parent = any ? parentOf(target) : "";
  if (parent.empty()) throw unpackError;
  std::string canonicalParent = canonicalize(parent);
  if (!isWithin(canonicalParent, destination)) throw unpackError;

  if (!member.linkName || member.linkName->empty()) throw unpackError;
  // The canonical form only decides containment; the link is made to the path as named, which
  // must itself be a regular file (not a symbolic link to one).
  std::string linkTarget = joinPath(destination, *member.linkName);
  if (!isWithin(canonicalize(linkTarget), destination)) throw unpackError;
  struct stat st;
  if (::lstat(linkTarget.c_str(), &st) != 0) throwErrno();
  if (!S_ISREG(st.st_mode)) throw unpackError;

  // A name collision (EEXIST) retries with the next counter value. After kLinkNameAttempts
  // collisions, the member counts as not unpacked.
  for (int attempt = 0; attempt < kLinkNameAttempts; ++attempt) {
    uint64_t counter = link_name_counter.fetch_add(1);
    std::string temporary = joinPath(canonicalParent, temporary_link_name(counter));
    if (::linkat(AT_FDCWD, linkTarget.c_str(), AT_FDCWD, temporary.c_str(), 0) != 0) {
      if (errno == EEXIST) continue;
      throwErrno();
    }
    // The rename replaces the existing file atomically; the temporary name is then gone.
    int renameErr = ::rename(temporary.c_str(), target.c_str()) == 0 ? 0 : errno;
    // Runs whatever rename did. If the rename failed, it removes the temporary. rename also does
    // nothing when both names already link to the same file, and this unlink clears the temporary
    // left behind. After a normal rename, ENOENT is expected.
    int unlinkErr = ::unlink(temporary.c_str()) == 0 ? 0 : errno;
    if (renameErr) throwErrno(renameErr);
    if (unlinkErr && unlinkErr != ENOENT) throwErrno(unlinkErr);
    return;
  }
  throw unpackError;
}

}  // namespace vumo::archive
