#include "tar_unpack.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "io_error.h"
#include "vumo/platform/unique_fd.h"

namespace vumo::archive {
namespace {

using vumo::platform::UniqueFd;

std::string octal(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", value);
  return text;
}

bool lstatOk(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

// The path of `names` below the destination, for messages and for calls that take paths.
std::string pathOf(const std::string& destination, std::span<const std::string_view> names) {
  std::string path = destination;
  for (std::string_view name : names) {
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
  }
  return path;
}

// Fails unless the canonical `path` lies inside `destination`; returns the canonical form.
std::string validateInside(const std::string& destination, const std::string& path) {
  std::string canonical;
  try {
    canonical = canonicalize(path);
  } catch (const IoError& error) {
    throw IoError::wrap("failed to canonicalize `" + path + "`", error);
  }
  if (!isWithin(canonical, destination)) {
    throw IoError::plain(IoKind::Other,
                         "trying to unpack outside of destination path: " + destination);
  }
  return canonical;
}

// Creates the missing folders of `dir` (a path below the destination, within what one call
// takes) top-down, as the path resolves: the deepest existing one must lie inside the
// destination; the ones made below it are real folders. One pass over the path.
void ensureDirCreated(const std::string& destination, std::string dir) {
  std::vector<size_t> ends;
  for (size_t i = destination.size() + 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') ends.push_back(i);
  }
  // Each prefix is looked at in place, cut short by a NUL where it ends.
  auto atPrefix = [&](size_t end, auto&& call) {
    char saved = dir[end];
    dir[end] = '\0';
    auto result = call(dir.c_str());
    if (end < dir.size()) dir[end] = saved;
    return result;
  };
  size_t existing = ends.size();
  struct stat st;
  while (existing > 0 &&
         !atPrefix(ends[existing - 1], [&](const char* p) { return ::lstat(p, &st) == 0; })) {
    --existing;
  }
  if (existing == ends.size()) return;
  validateInside(destination, existing == 0 ? destination : dir.substr(0, ends[existing - 1]));
  for (size_t i = existing; i < ends.size(); ++i) {
    int err = atPrefix(ends[i], [&](const char* p) {
      if (::mkdir(p, 0777) == 0) return 0;
      int e = errno;
      // Another writer may have made it meanwhile.
      return e == EEXIST && ::stat(p, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : e;
    });
    if (err != 0) throwErrno(err);
  }
}

// One entry of a folder as the *at calls take it: a folder descriptor and a name, or AT_FDCWD and
// a path.
struct Entry {
  int dirfd;
  std::string name;
  const char* c_str() const { return name.c_str(); }
};

// A folder below the destination, resolved for the entries in it.
struct Folder {
  int fd = AT_FDCWD;  // AT_FDCWD: `path` names the folder
  std::string path;
  UniqueFd owned;

  Entry entry(std::string_view name) const {
    if (fd != AT_FDCWD) return {fd, std::string(name)};
    return {AT_FDCWD, pathOf(path, std::span<const std::string_view>(&name, 1))};
  }
};

IoError symlinkInLongPath(const std::string& path) {
  return IoError::plain(IoKind::InvalidFilename,
                        "a symbolic link stands in a path too long to follow: " + path);
}

// The folders `names` by path: each missing one made (when `create`) or looked at, the ones found
// to be real folders proven. A folder that is not (a symbolic link, a file) leaves the rest to the
// path as it resolves, which must then lie inside the destination.
Folder resolveByPath(const UnpackContext& context, std::span<const std::string_view> names,
                     std::span<const PathTree::Node> nodes, size_t proven, bool create) {
  Folder folder;
  folder.path = context.destination;
  std::vector<PathTree::Node> found;
  for (size_t i = 0; i < names.size(); ++i) {
    if (folder.path.back() != '/') folder.path.push_back('/');
    folder.path.append(names[i]);
    if (i < proven) continue;
    struct stat st;
    bool real = create && ::mkdir(folder.path.c_str(), 0777) == 0;
    if (!real && (!create || errno == EEXIST)) {
      real = lstatOk(folder.path, st) && S_ISDIR(st.st_mode);
    }
    if (!real) {
      context.tree->prove(found);
      folder.path = pathOf(folder.path, names.subspan(i + 1));
      if (create) {
        try {
          ensureDirCreated(context.destination, folder.path);
        } catch (const IoError& error) {
          throw IoError::wrap("failed to create `" + folder.path + "`", error);
        }
      }
      validateInside(context.destination, folder.path);
      return folder;
    }
    found.push_back(nodes[i]);
  }
  context.tree->prove(found);
  return folder;
}

// The folders `names` one inside another, from the deepest open or proven one: for paths too long
// for one call. Only real folders are followed.
Folder resolveByDescriptor(const UnpackContext& context, DeepFolders& deep,
                           std::span<const std::string_view> names,
                           std::span<const PathTree::Node> nodes, size_t proven, bool create) {
  const uint64_t epoch = context.tree->proofEpoch();
  UniqueFd owned;
  int current = -1;
  size_t next = 0;
  for (size_t i = proven; i-- > 0;) {
    if ((current = deep.get(nodes[i], epoch)) >= 0) {
      next = i + 1;
      break;
    }
  }
  if (current < 0 && proven == names.size() && !names.empty()) {
    current = deep.up(*context.tree, nodes.back(), epoch);
    if (current >= 0) next = names.size();
  }
  if (current < 0) {
    // The deepest proven folder whose path one call still takes.
    size_t length = context.destination.size();
    while (next < proven && length + 1 + names[next].size() < PATH_MAX) {
      length += 1 + names[next].size();
      ++next;
    }
    std::string path = pathOf(context.destination, names.first(next));
    owned = UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (owned.get() < 0) throw IoError::wrap("failed to open `" + path + "`", IoError::os(errno));
    current = owned.get();
    if (next > 0) current = deep.put(nodes[next - 1], epoch, std::move(owned));
  }
  std::vector<PathTree::Node> found;
  for (size_t i = next; i < names.size(); ++i) {
    stopIfAsked(context.stop);
    std::string name(names[i]);
    auto fail = [&](const IoError& error) {
      return IoError::wrap(std::string(create ? "failed to create `" : "failed to open `") +
                               pathOf(context.destination, names.first(i + 1)) + "`",
                           error);
    };
    if (i >= proven && create && ::mkdirat(current, name.c_str(), 0777) != 0 && errno != EEXIST) {
      throw fail(IoError::os(errno));
    }
    UniqueFd fd(::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      int err = errno;
      struct stat st;
      if (::fstatat(current, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        throw fail(symlinkInLongPath(pathOf(context.destination, names.first(i + 1))));
      }
      throw fail(IoError::os(err));
    }
    if (i >= proven) found.push_back(nodes[i]);
    current = deep.put(nodes[i], epoch, std::move(fd));
  }
  context.tree->prove(found);
  Folder folder;
  // A descriptor of its own: the next folders opened may let the kept one go.
  folder.owned = UniqueFd(::fcntl(current, F_DUPFD_CLOEXEC, 0));
  if (folder.owned.get() < 0) throw IoError::os(errno);
  folder.fd = folder.owned.get();
  return folder;
}

// The folder `names` below the destination that will hold an entry named `leafLength` bytes.
Folder resolveFolder(const UnpackContext& context, UnpackScratch& scratch,
                     std::span<const std::string_view> names, size_t leafLength, bool create) {
  size_t proven = context.tree->walk(names, scratch.nodes, &scratch.memo);
  size_t length = context.destination.size() + 1 + leafLength;
  for (std::string_view name : names) length += 1 + name.size();
  if (length < PATH_MAX) return resolveByPath(context, names, scratch.nodes, proven, create);
  return resolveByDescriptor(context, scratch.deep, names, scratch.nodes, proven, create);
}

void setPermissions(int fd, uint32_t mode, const std::string& path) {
  if (::fchmod(fd, mode & 0777) != 0) {
    throw IoError::wrap(
        "failed to set permissions to " + octal(mode & 0777) + " for `" + path + "`",
        IoError::os(errno));
  }
}

// The same by name, never through a symbolic link there: setting a mode needs no right to open
// what stands there (a directory without read permission, a device node).
void setPermissionsAt(const Entry& entry, uint32_t mode, const std::string& path) {
  if (::fchmodat(entry.dirfd, entry.c_str(), mode & 0777, AT_SYMLINK_NOFOLLOW) != 0) {
    throw IoError::wrap(
        "failed to set permissions to " + octal(mode & 0777) + " for `" + path + "`",
        IoError::os(errno));
  }
}

void unpackDirectory(uint32_t mode, const Entry& entry, const std::string& path) {
  // Most directory members name a directory their files already made: a real directory that
  // opens at once needs nothing else. Anything else takes the steps below.
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd existing(::openat(entry.dirfd, entry.c_str(), kFlags));
  if (existing.get() >= 0) return setPermissions(existing.get(), mode, path);
  if (::mkdirat(entry.dirfd, entry.c_str(), 0777) != 0) {
    int err = errno;
    struct stat st;
    // Only a real directory is accepted: following a link here would let the mode change
    // below land outside the destination.
    if (err != EEXIST || ::fstatat(entry.dirfd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
      throw IoError::wrap("failed to create `" + path + "`", IoError::os(err));
    }
  }
  UniqueFd fd(::openat(entry.dirfd, entry.c_str(), kFlags));
  if (fd.get() >= 0) return setPermissions(fd.get(), mode, path);
  if (errno != EACCES) throw IoError::wrap("failed to create `" + path + "`", IoError::os(errno));
  setPermissionsAt(entry, mode, path);
}

// Copies `length` bytes of the member's data into the file at its current offset.
void copyData(int fd, ByteSource* data, uint64_t length, std::vector<uint8_t>& buffer,
              const std::function<IoError(const IoError&)>& fail) {
  for (uint64_t left = length; left > 0;) {
    size_t n;
    try {
      n = data ? data->read(buffer.data(),
                            static_cast<size_t>(std::min<uint64_t>(left, buffer.size())))
               : 0;
    } catch (const IoError& error) {
      throw fail(error);
    }
    if (n == 0) throw fail(IoError::plain(IoKind::UnexpectedEof, "truncated tar entry"));
    left -= n;
    for (size_t done = 0; done < n;) {
      ssize_t written = ::write(fd, buffer.data() + done, n - done);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) throw fail(IoError::os(errno));
      if (written == 0)
        throw fail(IoError::plain(IoKind::WriteZero, "failed to write whole buffer"));
      done += static_cast<size_t>(written);
    }
  }
}

void unpackFile(const TarMember& member, ByteSource* data, const Entry& entry,
                const std::string& path) {
  auto fail = [&](const IoError& error) -> IoError {
    return IoError::wrap("failed to unpack `" + member.path + "` into `" + path + "`", error);
  };
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  int fd = ::openat(entry.dirfd, entry.c_str(), kFlags, 0666);
  if (fd < 0 && errno == EEXIST) {
    if (::unlinkat(entry.dirfd, entry.c_str(), 0) != 0) throw fail(IoError::os(errno));
    fd = ::openat(entry.dirfd, entry.c_str(), kFlags, 0666);
  }
  if (fd < 0) throw fail(IoError::os(errno));
  UniqueFd file(fd);

  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(member.size, 65536)));
  if (!member.sparse) {
    copyData(file.get(), data, member.size, buffer, fail);
  } else {
    // Each run of data at its place; what lies between stays a hole where the file system
    // keeps holes.
    for (const SparseSegment& segment : member.segments) {
      if (segment.length == 0) continue;
      if (::lseek(file.get(), static_cast<off_t>(segment.offset), SEEK_SET) < 0) {
        throw fail(IoError::os(errno));
      }
      copyData(file.get(), data, segment.length, buffer, fail);
    }
    if (::ftruncate(file.get(), static_cast<off_t>(member.realSize)) != 0) {
      throw fail(IoError::os(errno));
    }
  }

  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(member.mtime);
  times[0].tv_nsec = times[1].tv_nsec = member.mtimeNanos;
  if (::futimens(file.get(), times) != 0) {
    throw IoError::wrap("failed to set mtime for `" + path + "`", IoError::os(errno));
  }
  setPermissions(file.get(), member.mode, path);
}

void unpackLink(const TarMember& member, const UnpackContext& context, UnpackScratch& scratch,
                const Entry& entry, const std::string& path) {
  if (!member.linkName) {
    throw IoError::plain(IoKind::Other,
                         "hard link listed for " + member.path + " but no link name found");
  }
  if (member.linkName->empty()) {
    throw IoError::plain(IoKind::Other, "symlink destination for " + member.path + " is empty");
  }
  if (member.type == tar_type::kHardLink) {
    // The link is made to what stands at the name, never through it: to a symbolic link itself,
    // dangling or not. So only the folder it stands in must lie inside.
    const std::string& destination = context.destination;
    std::string sourcePath = joinPath(destination, *member.linkName);
    std::vector<std::string_view> names;
    bool plain = true, endsInName = false;
    for (const PathComponent& component : pathComponents(*member.linkName)) {
      endsInName = component.kind == PathComponent::Kind::Normal;
      if (endsInName) {
        names.push_back(component.text);
      } else if (component.kind != PathComponent::Kind::Current) {
        plain = false;
      }
    }
    int linked;
    if (plain && endsInName) {
      std::span<const std::string_view> folder(names);
      Folder found = resolveFolder(context, scratch, folder.first(folder.size() - 1),
                                   names.back().size(), /*create=*/false);
      Entry source = found.entry(names.back());
      linked = ::linkat(source.dirfd, source.c_str(), entry.dirfd, entry.c_str(), 0);
    } else if (endsInName) {
      std::string parent = validateInside(destination, parentOf(sourcePath));
      linked = ::linkat(AT_FDCWD, joinPath(parent, std::string(names.back())).c_str(), entry.dirfd,
                        entry.c_str(), 0);
    } else {
      std::string canonical = validateInside(destination, sourcePath);
      linked = ::linkat(AT_FDCWD, canonical.c_str(), entry.dirfd, entry.c_str(), 0);
    }
    if (linked == 0) return;
    IoError os = IoError::os(errno);
    throw IoError::wrap("failed to hard link `" + sourcePath + "` to `" + path + "`", os);
  }
  const char* target = member.linkName->c_str();
  int err = ::symlinkat(target, entry.dirfd, entry.c_str()) == 0 ? 0 : errno;
  if (err == EEXIST) {
    // What stands at the path is replaced, an empty directory included; a non-empty directory
    // stays and the link fails with the removal's error.
    err = ::unlinkat(entry.dirfd, entry.c_str(), 0) == 0 ? 0 : errno;
    if ((err == EISDIR || err == EPERM) &&
        ::unlinkat(entry.dirfd, entry.c_str(), AT_REMOVEDIR) == 0) {
      err = 0;
      context.tree->forgetProofs();
    }
    if (err == 0) err = ::symlinkat(target, entry.dirfd, entry.c_str()) == 0 ? 0 : errno;
  }
  if (err != 0) {
    throw IoError::wrap("failed to symlink `" + *member.linkName + "` to `" + path + "`",
                        IoError::os(err));
  }
}

void unpack(const TarMember& member, ByteSource* data, const UnpackContext& context,
            UnpackScratch& scratch, const Entry& entry, const std::string& path) {
  if (member.isDirectory()) return unpackDirectory(member.mode, entry, path);
  switch (member.type) {
    case tar_type::kHardLink:
    case tar_type::kSymlink:
      return unpackLink(member, context, scratch, entry, path);
    case tar_type::kPaxLocal:
    case tar_type::kGnuLongName:
    case tar_type::kGnuLongLink:
      return;
    default:
      return unpackFile(member, data, entry, path);
  }
}

// Writes the member at `names` (normal components, at least one) below the destination.
void unpackAt(const TarMember& member, ByteSource* data, const UnpackContext& context,
              UnpackScratch& scratch, std::span<const std::string_view> names) {
  // The system calls would cut a path at a NUL, and "..\0x" would become "..": a member
  // naming such a path is refused rather than written somewhere the rules above never saw.
  bool nul = member.linkName && holdsNul(*member.linkName);
  for (std::string_view name : names) nul = nul || name.find('\0') != std::string_view::npos;
  if (nul) {
    throw IoError::wrap("failed to unpack `" + pathOf(context.destination, names) + "`",
                        nulInPathError());
  }
  Folder folder = resolveFolder(context, scratch, names.first(names.size() - 1),
                                names.back().size(), /*create=*/true);
  Entry entry = folder.entry(names.back());
  // For messages: the path as the entry names it, or built when the entry is a name in a folder.
  std::string path = entry.dirfd == AT_FDCWD ? entry.name : pathOf(context.destination, names);
  try {
    unpack(member, data, context, scratch, entry, path);
  } catch (const IoError& error) {
    throw IoError::wrap("failed to unpack `" + path + "`", error);
  }
}

}  // namespace

PathComponents::iterator::iterator(std::string_view path) : path_(path), ended_(false) {
  if (!path_.empty() && path_.front() == '/') {
    current_ = {PathComponent::Kind::Root, path_.substr(0, 1)};
    next_ = 1;
  } else {
    ++*this;
  }
}

PathComponents::iterator& PathComponents::iterator::operator++() {
  while (next_ < path_.size()) {
    size_t slash = path_.find('/', next_);
    if (slash == std::string_view::npos) slash = path_.size();
    std::string_view part = path_.substr(next_, slash - next_);
    next_ = slash + 1;
    if (part.empty()) continue;
    PathComponent::Kind kind = part == "."    ? PathComponent::Kind::Current
                               : part == ".." ? PathComponent::Kind::Parent
                                              : PathComponent::Kind::Normal;
    current_ = {kind, part};
    return *this;
  }
  ended_ = true;
  return *this;
}

bool isWrittenType(char type) {
  // A device node planted by an archive extracted as root, or a FIFO that blocks whoever reads
  // it later, is never wanted from a download; a global pax header describes the archive, and a
  // volume label the medium.
  return type != tar_type::kCharDevice && type != tar_type::kBlockDevice &&
         type != tar_type::kFifo && type != tar_type::kPaxGlobal &&
         type != tar_type::kGnuVolumeLabel;
}

bool tooLongForOneCall(const std::string& destination, size_t relativeLength) {
  return destination.size() + 1 + relativeLength >= PATH_MAX;
}

std::string joinPath(const std::string& base, const std::string& relative) {
  return (std::filesystem::path(base) / relative).string();
}

std::string canonicalize(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) throwErrno();
  return resolved.get();
}

bool isWithin(const std::string& path, const std::string& root) {
  if (root == "/") return !path.empty() && path.front() == '/';
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

void createDirAll(const std::string& path) {
  if (path.empty()) return;
  if (::mkdir(path.c_str(), 0777) == 0) return;
  int err = errno;
  struct stat st;
  if (err == ENOENT) {
    std::string parent = parentOf(path);
    if (!parent.empty() && parent != path) {
      createDirAll(parent);
      if (::mkdir(path.c_str(), 0777) == 0) return;
      err = errno;
    }
  }
  // Another writer may have made it meanwhile.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  throwErrno(err);
}

std::string parentOf(const std::string& path) {
  // Trailing separators name no component of their own.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::filesystem::path trimmed(path.substr(0, end));
  return trimmed.has_relative_path() ? trimmed.parent_path().string() : "";
}

bool unpackIn(const TarMember& member, ByteSource* data, const UnpackContext& context,
              UnpackScratch* scratch) {
  if (!isWrittenType(member.type)) return false;
  UnpackScratch local;
  UnpackScratch& own = scratch ? *scratch : local;
  std::vector<std::string_view>& names = own.names;
  names.clear();
  for (const PathComponent& component : pathComponents(member.path)) {
    if (component.kind == PathComponent::Kind::Parent) return false;
    if (component.kind == PathComponent::Kind::Normal) names.push_back(component.text);
  }
  if (names.empty()) return true;  // the destination itself
  unpackAt(member, data, context, own, std::span<const std::string_view>(names));
  return true;
}

void unpackFolder(std::span<const std::string_view> names, uint32_t mode,
                  const UnpackContext& context, UnpackScratch& scratch) {
  TarMember folder;
  folder.type = tar_type::kDirectory;
  folder.mode = mode;
  unpackAt(folder, nullptr, context, scratch, names);
}

}  // namespace vumo::archive
