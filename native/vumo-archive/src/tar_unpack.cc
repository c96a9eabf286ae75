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
#include <mutex>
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

// Creates the missing ancestors of `dir` top-down, each one's parent checked to lie inside the
// destination before it is created.
void ensureDirCreated(const std::string& destination, const std::string& dir) {
  std::vector<std::string> missing;
  struct stat st;
  for (std::string ancestor = dir; !ancestor.empty() && !lstatOk(ancestor, st);
       ancestor = parentOf(ancestor)) {
    missing.push_back(ancestor);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::string parent = parentOf(*it);
    if (!parent.empty()) validateInside(destination, parent);
    createDirAll(*it);
  }
}

// Whether `dir`, which lies below the destination by construction (joined from normal
// components only), is a real directory reached from the destination through real directories
// only, creating the missing ones. Such a directory lies inside the destination without
// resolving anything, and is remembered. False for anything else (a symbolic link, a file, a
// failure), which the caller leaves to the full check, so that every refusal and error stays as
// it was.
bool proveDirectory(const std::string& destination, const std::string& dir, ProvenDirs& proven) {
  if (dir == destination || proven.contains(dir)) return true;
  size_t pos = destination.size() + (destination.back() == '/' ? 0 : 1);
  for (;;) {
    size_t slash = dir.find('/', pos);
    std::string prefix = dir.substr(0, slash);
    if (!proven.contains(prefix)) {
      // Made here, or found to be a directory and not a link to one.
      struct stat st;
      if (::mkdir(prefix.c_str(), 0777) != 0 &&
          (errno != EEXIST || !lstatOk(prefix, st) || !S_ISDIR(st.st_mode))) {
        return false;
      }
      proven.add(prefix);
    }
    if (slash == std::string::npos) return true;
    pos = slash + 1;
  }
}

void setPermissions(int fd, uint32_t mode, const std::string& path) {
  if (::fchmod(fd, mode & 0777) != 0) {
    throw IoError::wrap(
        "failed to set permissions to " + octal(mode & 0777) + " for `" + path + "`",
        IoError::os(errno));
  }
}

// The same by path, never through a symbolic link at `path`: setting a mode needs no right to
// open what stands there (a directory without read permission, a device node).
void setPermissionsAt(const std::string& path, uint32_t mode) {
  if (::fchmodat(AT_FDCWD, path.c_str(), mode & 0777, AT_SYMLINK_NOFOLLOW) != 0) {
    throw IoError::wrap(
        "failed to set permissions to " + octal(mode & 0777) + " for `" + path + "`",
        IoError::os(errno));
  }
}

void unpackDirectory(const TarMember& member, const std::string& path) {
  // Most directory members name a directory their files already made: a real directory that
  // opens at once needs nothing else. Anything else takes the steps below.
  UniqueFd existing(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (existing.get() >= 0) return setPermissions(existing.get(), member.mode, path);
  if (::mkdir(path.c_str(), 0777) != 0) {
    int err = errno;
    struct stat st;
    // Only a real directory is accepted: following a link here would let the mode change
    // below land outside the destination.
    if (err != EEXIST || !lstatOk(path, st) || !S_ISDIR(st.st_mode)) {
      throw IoError::wrap("failed to create `" + path + "`", IoError::os(err));
    }
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() >= 0) return setPermissions(fd.get(), member.mode, path);
  if (errno != EACCES) throw IoError::wrap("failed to create `" + path + "`", IoError::os(errno));
  setPermissionsAt(path, member.mode);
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

void unpackFile(const TarMember& member, ByteSource* data, const std::string& path) {
  auto fail = [&](const IoError& error) -> IoError {
    return IoError::wrap("failed to unpack `" + member.path + "` into `" + path + "`", error);
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    if (::unlink(path.c_str()) != 0) throw fail(IoError::os(errno));
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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

void unpackLink(const TarMember& member, const std::string& destination, const std::string& path,
                ProvenDirs* proven) {
  if (!member.linkName) {
    throw IoError::plain(IoKind::Other,
                         "hard link listed for " + member.path + " but no link name found");
  }
  if (member.linkName->empty()) {
    throw IoError::plain(IoKind::Other, "symlink destination for " + member.path + " is empty");
  }
  if (member.type == tar_type::kHardLink) {
    std::string source = joinPath(destination, *member.linkName);
    auto parts = pathComponents(*member.linkName);
    if (!parts.empty() && parts.back().kind == PathComponent::Kind::Normal) {
      // The link is made to what stands at the name, never through it: to a symbolic link
      // itself, dangling or not. So only the folder it stands in must lie inside.
      source =
          joinPath(validateInside(destination, parentOf(source)), std::string(parts.back().text));
    } else {
      validateInside(destination, source);
    }
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, path.c_str(), 0) != 0) {
      IoError os = IoError::os(errno);
      throw IoError::wrap("failed to hard link `" + source + "` to `" + path + "`", os);
    }
    return;
  }
  int err = ::symlink(member.linkName->c_str(), path.c_str()) == 0 ? 0 : errno;
  if (err == EEXIST) {
    // What stands at the path is replaced, an empty directory included; a non-empty directory
    // stays and the link fails with the removal's error.
    err = ::unlink(path.c_str()) == 0 ? 0 : errno;
    if ((err == EISDIR || err == EPERM) && ::rmdir(path.c_str()) == 0) {
      err = 0;
      if (proven) proven->forget(path);
    }
    if (err == 0) err = ::symlink(member.linkName->c_str(), path.c_str()) == 0 ? 0 : errno;
  }
  if (err != 0) {
    throw IoError::wrap("failed to symlink `" + *member.linkName + "` to `" + path + "`",
                        IoError::os(err));
  }
}

void unpack(const TarMember& member, ByteSource* data, const std::string& destination,
            const std::string& path, ProvenDirs* proven) {
  if (member.isDirectory()) return unpackDirectory(member, path);
  switch (member.type) {
    case tar_type::kHardLink:
    case tar_type::kSymlink:
      return unpackLink(member, destination, path, proven);
    case tar_type::kPaxLocal:
    case tar_type::kGnuLongName:
    case tar_type::kGnuLongLink:
      return;
    default:
      return unpackFile(member, data, path);
  }
}

}  // namespace

std::vector<PathComponent> pathComponents(std::string_view path) {
  std::vector<PathComponent> out;
  if (!path.empty() && path.front() == '/') out.push_back({PathComponent::Kind::Root, "/"});
  for (size_t pos = 0; pos < path.size();) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty()) continue;
    PathComponent::Kind kind = part == "."    ? PathComponent::Kind::Current
                               : part == ".." ? PathComponent::Kind::Parent
                                              : PathComponent::Kind::Normal;
    out.push_back({kind, part});
  }
  return out;
}

bool ProvenDirs::contains(const std::string& dir) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return dirs_.count(dir) != 0;
}

void ProvenDirs::add(const std::string& dir) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  dirs_.insert(dir);
}

void ProvenDirs::forget(const std::string& dir) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  std::erase_if(dirs_, [&](const std::string& known) { return isWithin(known, dir); });
}

bool isWrittenType(char type) {
  // A device node planted by an archive extracted as root, or a FIFO that blocks whoever reads
  // it later, is never wanted from a download; a global pax header describes the archive, and a
  // volume label the medium.
  return type != tar_type::kCharDevice && type != tar_type::kBlockDevice &&
         type != tar_type::kFifo && type != tar_type::kPaxGlobal &&
         type != tar_type::kGnuVolumeLabel;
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

bool unpackIn(const TarMember& member, ByteSource* data, const std::string& destination,
              ProvenDirs* proven) {
  if (!isWrittenType(member.type)) return false;
  std::string relative;
  const std::string& path = member.path;
  for (const PathComponent& component : pathComponents(path)) {
    if (component.kind == PathComponent::Kind::Parent) return false;
    if (component.kind != PathComponent::Kind::Normal) continue;
    if (!relative.empty()) relative.push_back('/');
    relative.append(component.text);
  }
  if (relative.empty()) return true;  // the destination itself
  const std::string target = joinPath(destination, relative);
  // The system calls would cut a path at a NUL, and "..\0x" would become "..": a member
  // naming such a path is refused rather than written somewhere the rules above never saw.
  if (holdsNul(path) || (member.linkName && holdsNul(*member.linkName))) {
    throw IoError::wrap("failed to unpack `" + target + "`", nulInPathError());
  }
  std::string parent = parentOf(target);
  if (parent.empty()) return false;

  if (!proven || !proveDirectory(destination, parent, *proven)) {
    try {
      ensureDirCreated(destination, parent);
    } catch (const IoError& error) {
      throw IoError::wrap("failed to create `" + parent + "`", error);
    }
    validateInside(destination, parent);
  }
  try {
    unpack(member, data, destination, target, proven);
  } catch (const IoError& error) {
    throw IoError::wrap("failed to unpack `" + target + "`", error);
  }
  return true;
}

}  // namespace vumo::archive
