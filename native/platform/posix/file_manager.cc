// File operations on POSIX calls with the file manager's semantics: copy and move never replace
// an existing destination (renameat2 RENAME_NOREPLACE), errors become Cocoa file errors. Trees
// are walked without recursion, whatever their depth.
#include "vumo/platform/file_manager.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>

#include "vumo/platform/file_io.h"
#include "vumo/platform/unique_fd.h"

namespace vumo::platform {

const int kNoSuchAttributeError = ENODATA;

namespace {

// macOS attribute names live in Linux's user namespace.
std::string linuxAttributeName(const std::string& name) {
  if (name.rfind("user.", 0) == 0 || name.rfind("trusted.", 0) == 0 ||
      name.rfind("security.", 0) == 0 || name.rfind("system.", 0) == 0) {
    return name;
  }
  return "user." + name;
}

std::vector<std::string> childNames(DIR* dir) {
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  return names;
}

// The names in the folder at `path`. The folder is closed again before anything below it is
// visited, so a walk holds no descriptor per level: a tree deeper than the descriptor limit
// would otherwise end it half way.
int folderNames(const std::string& path, FinalLink link, std::vector<std::string>& names) {
  int flags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
  if (link == FinalLink::Refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return errno;
  UniqueDir dir(::fdopendir(fd.get()));
  if (!dir) return errno;
  fd.release();
  names = childNames(dir.get());
  return 0;
}

// A depth-first walk, parents before their contents, on a stack of its own on the heap: trees
// from outside can be far deeper than the call stack allows.
struct TreeWalk {
  // Called for every item from the root down; an errno value ends the walk. Setting `descend`
  // enters the item as a folder (its final link is not followed, except at the root when
  // `followRootLink` is set).
  std::function<int(const std::string& path, bool& descend)> visit;
  // A folder that was entered could not be read: an errno value ends the walk, 0 skips it.
  std::function<int(const std::string& path, int error)> unreadable;
  // Called once everything below an entered folder is done; an errno value ends the walk.
  std::function<int(const std::string& path)> leave;
  bool followRootLink = false;
};

int walkTree(const std::string& root, const TreeWalk& walk) {
  struct Folder {
    std::string path;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Folder> folders;
  auto visit = [&](const std::string& path, FinalLink link) {
    bool descend = false;
    if (int error = walk.visit(path, descend)) return error;
    if (!descend) return 0;
    Folder folder{path, {}, 0};
    if (int error = folderNames(path, link, folder.names)) {
      return walk.unreadable ? walk.unreadable(path, error) : error;
    }
    folders.push_back(std::move(folder));
    return 0;
  };
  if (int error = visit(root, walk.followRootLink ? FinalLink::Follow : FinalLink::Refuse)) {
    return error;
  }
  while (!folders.empty()) {
    Folder& folder = folders.back();
    if (folder.next < folder.names.size()) {
      std::string child = folder.path + "/" + folder.names[folder.next++];
      if (int error = visit(child, FinalLink::Refuse)) return error;
      continue;
    }
    std::string done = std::move(folder.path);
    folders.pop_back();
    if (walk.leave) {
      if (int error = walk.leave(done)) return error;
    }
  }
  return 0;
}

void copyAttributes(int sourceFd, int destinationFd) {
  ssize_t size = ::flistxattr(sourceFd, nullptr, 0);
  if (size <= 0) return;
  std::string names(static_cast<size_t>(size), '\0');
  size = ::flistxattr(sourceFd, names.data(), names.size());
  if (size <= 0) return;
  for (size_t at = 0; at < static_cast<size_t>(size);) {
    const char* name = names.data() + at;
    at += strlen(name) + 1;
    ssize_t length = ::fgetxattr(sourceFd, name, nullptr, 0);
    if (length < 0) continue;
    std::string value(static_cast<size_t>(length), '\0');
    length = ::fgetxattr(sourceFd, name, value.data(), value.size());
    if (length < 0) continue;
    ::fsetxattr(destinationFd, name, value.data(), static_cast<size_t>(length), 0);
  }
}

void copyTimes(int fd, const struct stat& st) {
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(fd, times);
}

// Which item a copy failed on, and whether reading it or making its copy failed.
struct CopyFailure {
  std::string path;
  bool readSide = false;

  int set(int error, const std::string& failedPath, bool failedReading) {
    path = failedPath;
    readSide = failedReading;
    return error;
  }
};

// Copies the bytes of one regular file. The kernel copies them where it can; elsewhere (across
// file systems on some kernels, special file systems) they pass through `buffer`, on the heap.
// Reading goes on to the end of the file whatever the kernel copy did, as some file systems
// report an early end to it.
int copyData(int from, int to, std::vector<char>& buffer, bool& readSide) {
  for (;;) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0 || errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EBADF) {
      break;
    }
    if (errno == EINTR) continue;
    readSide = false;
    return errno;
  }
  if (buffer.empty()) buffer.resize(size_t{1} << 16);
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readSide = true;
      return errno;
    }
    if (n == 0) return 0;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, buffer.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        readSide = false;
        return errno;
      }
      off += w;
    }
  }
}

int copyFile(const std::string& source, const std::string& destination, std::vector<char>& buffer,
             CopyFailure& failure) {
  // The file may have been swapped for a pipe or a link since it was looked at.
  UniqueFd src;
  if (int error = openRegularFile(source, src, FinalLink::Refuse)) {
    return failure.set(error == EINVAL ? ENOTSUP : error, source, true);
  }
  struct stat st;
  if (::fstat(src.get(), &st) != 0) return failure.set(errno, source, true);
  UniqueFd dst(
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (dst.get() < 0) return failure.set(errno, destination, false);
  bool readSide = false;
  if (int error = copyData(src.get(), dst.get(), buffer, readSide)) {
    return failure.set(error, readSide ? source : destination, readSide);
  }
  copyAttributes(src.get(), dst.get());
  ::fchmod(dst.get(), st.st_mode & 07777);
  copyTimes(dst.get(), st);
  return 0;
}

int copyLink(const std::string& source, const std::string& destination, const struct stat& st,
             CopyFailure& failure) {
  std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
  ssize_t n = ::readlink(source.c_str(), target.data(), target.size());
  if (n < 0) return failure.set(errno, source, true);
  target.resize(static_cast<size_t>(n));
  if (::symlink(target.c_str(), destination.c_str()) != 0) {
    return failure.set(errno, destination, false);
  }
  return 0;
}

// A folder's attributes, mode and times go on last, so that a read-only folder can be filled.
void finishFolder(const std::string& source, const std::string& destination,
                  const struct stat& st) {
  UniqueFd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  UniqueFd dst(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dst.get() < 0) return;
  if (src.get() >= 0) copyAttributes(src.get(), dst.get());
  ::fchmod(dst.get(), st.st_mode & 07777);
  copyTimes(dst.get(), st);
}

int copyTree(const std::string& source, const std::string& destination, SpecialItems special,
             CopyFailure& failure) {
  std::vector<struct stat> folders;  // the folders being filled, outermost first
  std::vector<char> buffer;
  auto destinationOf = [&](const std::string& path) {
    return destination + path.substr(source.size());
  };
  TreeWalk walk;
  walk.visit = [&](const std::string& path, bool& descend) {
    const std::string to = destinationOf(path);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return failure.set(errno, path, true);
    if (S_ISLNK(st.st_mode)) return copyLink(path, to, st, failure);
    if (S_ISREG(st.st_mode)) return copyFile(path, to, buffer, failure);
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(to.c_str(), 0700) != 0) return failure.set(errno, to, false);
      folders.push_back(st);
      descend = true;
      return 0;
    }
    // Pipes, sockets and devices hold no data to copy.
    if (special == SpecialItems::LeaveOut && path != source) return 0;
    return failure.set(ENOTSUP, path, true);
  };
  walk.unreadable = [&](const std::string& path, int error) {
    return failure.set(error, path, true);
  };
  walk.leave = [&](const std::string& path) {
    finishFolder(path, destinationOf(path), folders.back());
    folders.pop_back();
    return 0;
  };
  return walkTree(source, walk);
}

// Copies keep their folders' modes, so a tree of ours may hold folders that even their owner
// cannot empty (0555 is common in application bundles). Before its contents go, a folder the
// caller owns gets owner read, write and search permission. The folder is opened without
// following a link and its owner checked on that descriptor, so the change reaches neither a
// link's target nor another owner's folder that took the path meanwhile.
void openUpOwnFolder(const std::string& path, const struct stat& st) {
  if ((st.st_mode & S_IRWXU) == S_IRWXU || st.st_uid != ::geteuid()) return;
  UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened;
  if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || opened.st_uid != ::geteuid() ||
      !S_ISDIR(opened.st_mode)) {
    return;
  }
  // A descriptor opened for its path alone takes no fchmod; its /proc entry names that very
  // folder.
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  ::chmod(self.c_str(), (opened.st_mode & 07777) | S_IRWXU);
}

int removeTree(const std::string& root, std::string& failedPath) {
  auto fail = [&](int error, const std::string& path) {
    failedPath = path;
    return error;
  };
  TreeWalk walk;
  walk.visit = [&](const std::string& path, bool& descend) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return fail(errno, path);
    if (S_ISDIR(st.st_mode)) {
      openUpOwnFolder(path, st);
      descend = true;
      return 0;
    }
    return ::unlink(path.c_str()) == 0 ? 0 : fail(errno, path);
  };
  walk.unreadable = [&](const std::string& path, int error) { return fail(error, path); };
  walk.leave = [&](const std::string& path) {
    return ::rmdir(path.c_str()) == 0 ? 0 : fail(errno, path);
  };
  return walkTree(root, walk);
}

int renameNoReplace(const std::string& source, const std::string& destination) {
#ifdef SYS_renameat2
  if (::syscall(SYS_renameat2, AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(),
                1 /* RENAME_NOREPLACE */) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  // File systems without the no-replace rename: check first (a small window remains).
  struct stat st;
  if (::lstat(destination.c_str(), &st) == 0) return EEXIST;
  return ::rename(source.c_str(), destination.c_str()) == 0 ? 0 : errno;
}

}  // namespace

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

ErrorRef copyItem(const std::string& source, const std::string& destination, SpecialItems special) {
  struct stat st;
  if (::lstat(destination.c_str(), &st) == 0) {
    return cocoaFileError(FileOperation::kCopy, EEXIST, source, destination);
  }
  CopyFailure failure;
  int error = copyTree(source, destination, special, failure);
  if (error == 0) return nullptr;
  // Take away the part made so far, unless the destination was never ours to make.
  if (!(failure.path == destination && error == EEXIST)) {
    std::string ignored;
    if (::lstat(destination.c_str(), &st) == 0) removeTree(destination, ignored);
  }
  if (failure.readSide) return cocoaFileError(FileOperation::kRead, error, failure.path);
  return cocoaFileError(FileOperation::kCopy, error, source, destination);
}

ErrorRef moveItem(const std::string& source, const std::string& destination) {
  int error = renameNoReplace(source, destination);
  if (error == 0) return nullptr;
  if (error != EXDEV) return cocoaFileError(FileOperation::kMove, error, source, destination);
  if (ErrorRef copyError = copyItem(source, destination)) return copyError;
  return removeItem(source);
}

ErrorRef removeItem(const std::string& path) {
  std::string failedPath;
  int error = removeTree(path, failedPath);
  if (error == 0) return nullptr;
  return cocoaFileError(FileOperation::kRemove, error, failedPath);
}

std::optional<std::vector<std::string>> enumerateTree(const std::string& root) {
  std::vector<std::string> items;
  TreeWalk walk;
  walk.followRootLink = true;
  walk.visit = [&](const std::string& path, bool& descend) {
    if (path == root) {
      descend = true;
      return 0;
    }
    items.push_back(path);
    struct stat st;
    descend = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return 0;
  };
  walk.unreadable = [&](const std::string& path, int error) { return path == root ? error : 0; };
  if (walkTree(root, walk) != 0) return std::nullopt;
  return items;
}

std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path) {
  UniqueDir dir(::opendir(path.c_str()));
  if (!dir) return std::nullopt;
  std::vector<std::string> entries;
  const std::string prefix = !path.empty() && path.back() == '/' ? path : path + "/";
  for (const std::string& name : childNames(dir.get())) entries.push_back(prefix + name);
  return entries;
}

int removeExtendedAttributeNoFollow(const std::string& path, const std::string& name) {
  const std::string linuxName = linuxAttributeName(name);
  // Linux refuses a removal from an item its owner cannot write, and from a symbolic link
  // (which carries no user attributes at all), before it looks for the attribute; a read says
  // whether there is anything to remove.
  if (::lgetxattr(path.c_str(), linuxName.c_str(), nullptr, 0) < 0 && errno == ENODATA) {
    return ENODATA;
  }
  return ::lremovexattr(path.c_str(), linuxName.c_str()) == 0 ? 0 : errno;
}

int setExtendedAttributeNoFollow(const std::string& path, const std::string& name,
                                 const std::string& value) {
  return ::lsetxattr(path.c_str(), linuxAttributeName(name).c_str(), value.data(), value.size(),
                     0) == 0
             ? 0
             : errno;
}

bool hasExtendedAttributeNoFollow(const std::string& path, const std::string& name) {
  return ::lgetxattr(path.c_str(), linuxAttributeName(name).c_str(), nullptr, 0) >= 0;
}

}  // namespace vumo::platform
