// File operations on POSIX calls with the file manager's semantics: copy and move never replace
// an existing destination (renameat2 RENAME_NOREPLACE), errors become Cocoa file errors. Trees
// are walked without recursion, whatever their depth, and every step below the item named by
// the caller is taken relative to a descriptor of the folder it is in: someone who renames or
// swaps a folder of the tree meanwhile can make a step fail, never lead the walk elsewhere.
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

#include <algorithm>
#include <functional>
#include <limits>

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

// The names in an open folder, read through a descriptor of their own so that the folder's
// stays free for the steps below it.
int folderNames(int folder, std::vector<std::string>& names) {
  UniqueFd listing(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (listing.get() < 0) return errno;
  UniqueDir dir(::fdopendir(listing.get()));
  if (!dir) return errno;
  listing.release();
  ::rewinddir(dir.get());
  names = childNames(dir.get());
  return 0;
}

bool sameItem(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where the item a caller names lies: the folder that holds it, opened once by its path (links
// in it followed, as the caller named it), and the item's name there. A path whose last part
// names no entry of its own ("/", "..") is taken as it is.
struct Place {
  UniqueFd folder;
  std::string name;

  int fd() const { return folder.get() >= 0 ? folder.get() : AT_FDCWD; }
};

int openPlace(const std::string& path, Place& place) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    place.name = path;
    return 0;
  }
  const std::string parent = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : trimmed.substr(0, slash);
  UniqueFd folder(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return errno;
  place.folder = std::move(folder);
  place.name = std::move(name);
  return 0;
}

// An item the walk comes to, and for a copy the folder that receives its copy (or -1) and the
// copy's name there.
struct Entry : TreeItem {
  int destination;
  const std::string& destinationName;

  Entry(const TreeItem& item, int destinationFolder, const std::string& nameThere)
      : TreeItem(item), destination(destinationFolder), destinationName(nameThere) {}
};

// A folder the walk is in, with what it was when the walk opened it.
struct HeldFolder {
  UniqueFd fd;
  struct stat st {};

  bool held() const { return fd.get() >= 0; }
};

// What a visit opened to go into: the folder, and for a copy the folder made for it.
struct Opened {
  UniqueFd folder;
  UniqueFd destination;
};

enum class Side { Source, Destination };

// A depth-first walk, parents before their contents, on a stack of its own on the heap: trees
// from outside can be far deeper than the call stack allows.
struct TreeWalk {
  // Called for every item from the root down; an errno value ends the walk. Filling `opened`
  // enters the item as a folder.
  std::function<int(const Entry& entry, Opened& opened)> visit;
  // Called once everything below an entered folder is done; an errno value ends the walk.
  std::function<int(const Entry& entry, const HeldFolder& folder, const HeldFolder& destination)>
      leave;
  // A step of the walk itself failed at `at`: an errno value ends the walk; 0 skips a folder
  // that could not be listed (any other failure ends the walk all the same).
  std::function<int(int error, const Entry& at, Side side)> failed;
};

// Folders deeper than this many levels above the current one give their descriptors back: a
// tree can be deeper than the descriptor limit. A copy holds two per level.
constexpr size_t kKeptLevels = 32;

// A folder whose descriptor was given back is opened again through its child's "..", which
// must still be the very folder the walk was in: if the child was moved elsewhere meanwhile, the
// walk stops there rather than go on in the child's new surroundings.
int reopenParent(HeldFolder& parent, const HeldFolder& child) {
  if (!child.held()) return 0;
  UniqueFd fd(::openat(child.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return errno;
  if (!sameItem(st, parent.st)) return ESTALE;
  parent.fd = std::move(fd);
  return 0;
}

// Walks from `root`, whose path is `rootPath`. Per level it keeps the folder's descriptor (the
// nearest levels only), its names still to visit and its own name: never a path, which is made
// only for an item that needs one.
int walkTree(const Entry& root, const std::string& rootPath, const TreeWalk& walk) {
  struct Level {
    HeldFolder folder, destination;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Level> levels;
  std::vector<std::string> trail;  // the names of the levels below the root
  size_t firstKept = 0;            // levels below this index hold no descriptors
  // The entry of the folder at `index` as its parent sees it, for a failure there.
  auto levelEntry = [&](size_t index) {
    if (index == 0) return root;
    return Entry(TreeItem(-1, trail[index - 1], rootPath, &trail, index - 1), -1, trail[index - 1]);
  };
  auto enter = [&](const Entry& entry) {
    Opened opened;
    if (int error = walk.visit(entry, opened)) return error;
    if (opened.folder.get() < 0) return 0;
    Level level;
    if (::fstat(opened.folder.get(), &level.folder.st) != 0) {
      return walk.failed(errno, entry, Side::Source);
    }
    if (opened.destination.get() >= 0 &&
        ::fstat(opened.destination.get(), &level.destination.st) != 0) {
      return walk.failed(errno, entry, Side::Destination);
    }
    level.folder.fd = std::move(opened.folder);
    level.destination.fd = std::move(opened.destination);
    if (int error = folderNames(level.folder.fd.get(), level.names)) {
      return walk.failed(error, entry, Side::Source);
    }
    if (!entry.isRoot()) trail.push_back(entry.name());
    levels.push_back(std::move(level));
    if (levels.size() - firstKept > kKeptLevels) {
      levels[firstKept].folder.fd = UniqueFd();
      levels[firstKept].destination.fd = UniqueFd();
      ++firstKept;
    }
    return 0;
  };
  if (int error = enter(root)) return error;
  while (!levels.empty()) {
    Level& folder = levels.back();
    if (folder.next < folder.names.size()) {
      // A level's names stay where they are while the levels below it come and go.
      const std::string& name = folder.names[folder.next++];
      const Entry child(TreeItem(folder.folder.fd.get(), name, rootPath, &trail, trail.size()),
                        folder.destination.fd.get(), name);
      if (int error = enter(child)) return error;
      continue;
    }
    const size_t index = levels.size() - 1;
    int parentFolder = root.folder();
    int parentDestination = root.destination;
    if (index > 0) {
      Level& parent = levels[index - 1];
      if (index - 1 < firstKept) {
        if (int error = reopenParent(parent.folder, folder.folder)) {
          walk.failed(error, levelEntry(index - 1), Side::Source);
          return error;
        }
        if (int error = reopenParent(parent.destination, folder.destination)) {
          walk.failed(error, levelEntry(index - 1), Side::Destination);
          return error;
        }
        firstKept = index - 1;
      }
      parentFolder = parent.folder.fd.get();
      parentDestination = parent.destination.fd.get();
    }
    if (walk.leave) {
      const Entry self =
          index == 0 ? root
                     : Entry(TreeItem(parentFolder, trail[index - 1], rootPath, &trail, index - 1),
                             parentDestination, trail[index - 1]);
      if (int error = walk.leave(self, folder.folder, folder.destination)) return error;
    }
    levels.pop_back();
    if (index > 0) trail.pop_back();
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

// The mode a copy takes. The copy belongs to whoever makes it, so set-user-id stays only where
// that is the source's owner, and set-group-id only where the group is the source's too: a file
// of another account must not become a program that runs as the installing one.
mode_t copyMode(const struct stat& source, const struct stat& copy) {
  mode_t mode = source.st_mode & 07777;
  if (copy.st_uid != source.st_uid) mode &= ~(S_ISUID | S_ISGID);
  if (copy.st_gid != source.st_gid) mode &= ~S_ISGID;
  return mode;
}

// Which item a copy failed on, and whether reading it or making its copy failed; the copy's
// path is the item's place under `destinationRoot`.
struct CopyFailure {
  const std::string& destinationRoot;
  std::string path;
  bool readSide = false;

  int reading(int error, const TreeItem& item) {
    path = item.path();
    readSide = true;
    return error;
  }
  int making(int error, const TreeItem& item) {
    path = item.pathUnder(destinationRoot);
    readSide = false;
    return error;
  }
};

// Copies bytes from `at` up to `end` of one file to the same offsets of another, and moves `at`
// on. The kernel copies them where it can (`kernel`); elsewhere (across file systems on some
// kernels, special file systems) they pass through `buffer`, on the heap. A source that ends
// before `end` sets `ended`.
int copyRange(int from, int to, off_t& at, off_t end, bool kernel, std::vector<char>& buffer,
              bool& readSide, bool& ended) {
  while (kernel && at < end) {
    loff_t in = at, out = at;
    const ssize_t n = ::copy_file_range(
        from, &in, to, &out, static_cast<size_t>(std::min<off_t>(end - at, off_t{1} << 30)), 0);
    if (n > 0) {
      at += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EBADF) {
      break;
    }
    readSide = false;
    return errno;
  }
  if (at < end && buffer.empty()) buffer.resize(size_t{1} << 16);
  while (at < end) {
    const ssize_t n = ::pread(from, buffer.data(),
                              static_cast<size_t>(std::min<off_t>(end - at, buffer.size())), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readSide = true;
      return errno;
    }
    if (n == 0) {
      ended = true;
      return 0;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w =
          ::pwrite(to, buffer.data() + done, static_cast<size_t>(n - done), at + done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        readSide = false;
        return errno;
      }
      done += w;
    }
    at += n;
  }
  return 0;
}

// Copies the bytes of one regular file, whose holes stay holes: a file with fewer blocks than
// its size asks for its data ranges, only they are copied, and the copy is then given the
// file's size. Reading goes on past the size the file claims to its real end, as some file
// systems claim less (or nothing) and report an early end to the kernel's copy.
int copyData(int from, int to, const struct stat& st, std::vector<char>& buffer, bool& readSide) {
  const off_t size = st.st_size;
  const bool sparse = size > 0 && st.st_blocks < size / 512;
  off_t at = 0;
  bool ended = false;
  while (sparse && at < size && !ended) {
    const off_t data = ::lseek(from, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) at = size;  // nothing but a hole from here on
      break;                          // otherwise no ranges to ask for: the rest is data
    }
    off_t hole = ::lseek(from, data, SEEK_HOLE);
    if (hole < 0 || hole > size) hole = size;
    at = data;
    if (int error = copyRange(from, to, at, hole, true, buffer, readSide, ended)) return error;
  }
  if (!ended && at < size) {
    if (int error = copyRange(from, to, at, size, true, buffer, readSide, ended)) return error;
  }
  if (!ended) {
    const off_t unbounded = std::numeric_limits<off_t>::max();
    if (int error = copyRange(from, to, at, unbounded, false, buffer, readSide, ended)) {
      return error;
    }
  }
  if (sparse && ::ftruncate(to, at) != 0) {
    readSide = false;
    return errno;
  }
  return 0;
}

int copyFile(const Entry& entry, std::vector<char>& buffer, CopyFailure& failure) {
  // The file may have been swapped for a pipe or a link since it was looked at.
  UniqueFd src;
  if (int error = openRegularFileAt(entry.folder(), entry.name(), src, FinalLink::Refuse)) {
    return failure.reading(error == EINVAL ? ENOTSUP : error, entry);
  }
  struct stat st;
  if (::fstat(src.get(), &st) != 0) return failure.reading(errno, entry);
  UniqueFd dst(::openat(entry.destination, entry.destinationName.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (dst.get() < 0) return failure.making(errno, entry);
  bool readSide = false;
  if (int error = copyData(src.get(), dst.get(), st, buffer, readSide)) {
    return readSide ? failure.reading(error, entry) : failure.making(error, entry);
  }
  struct stat made;
  if (::fstat(dst.get(), &made) != 0) return failure.making(errno, entry);
  copyAttributes(src.get(), dst.get());
  ::fchmod(dst.get(), copyMode(st, made));
  copyTimes(dst.get(), st);
  return 0;
}

int copyLink(const Entry& entry, const struct stat& st, CopyFailure& failure) {
  std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
  ssize_t n = ::readlinkat(entry.folder(), entry.name().c_str(), target.data(), target.size());
  if (n < 0) return failure.reading(errno, entry);
  target.resize(static_cast<size_t>(n));
  if (::symlinkat(target.c_str(), entry.destination, entry.destinationName.c_str()) != 0) {
    return failure.making(errno, entry);
  }
  // A link keeps its own times, as files and folders do.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(entry.destination, entry.destinationName.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return 0;
}

// A folder is opened for the copy of its contents, and its copy made and opened for them.
int copyFolder(const Entry& entry, Opened& opened, CopyFailure& failure) {
  UniqueFd from(::openat(entry.folder(), entry.name().c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (from.get() < 0) return failure.reading(errno, entry);
  if (::mkdirat(entry.destination, entry.destinationName.c_str(), 0700) != 0) {
    return failure.making(errno, entry);
  }
  UniqueFd made(::openat(entry.destination, entry.destinationName.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (made.get() < 0) return failure.making(errno, entry);
  opened.folder = std::move(from);
  opened.destination = std::move(made);
  return 0;
}

// A folder's attributes, mode and times go on last, so that a read-only folder can be filled.
void finishFolder(const HeldFolder& source, const HeldFolder& destination) {
  copyAttributes(source.fd.get(), destination.fd.get());
  ::fchmod(destination.fd.get(), copyMode(source.st, destination.st));
  copyTimes(destination.fd.get(), source.st);
}

int copyTree(const Place& from, const std::string& source, const Place& to,
             const std::string& destination, SpecialItems special, CopyFailure& failure) {
  std::vector<char> buffer;
  TreeWalk walk;
  walk.visit = [&](const Entry& entry, Opened& opened) {
    struct stat st;
    if (::fstatat(entry.folder(), entry.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return failure.reading(errno, entry);
    }
    if (S_ISLNK(st.st_mode)) return copyLink(entry, st, failure);
    if (S_ISREG(st.st_mode)) return copyFile(entry, buffer, failure);
    if (S_ISDIR(st.st_mode)) return copyFolder(entry, opened, failure);
    // Pipes, sockets and devices hold no data to copy.
    if (special == SpecialItems::LeaveOut && !entry.isRoot()) return 0;
    return failure.reading(ENOTSUP, entry);
  };
  walk.failed = [&](int error, const Entry& at, Side side) {
    return side == Side::Source ? failure.reading(error, at) : failure.making(error, at);
  };
  walk.leave = [&](const Entry&, const HeldFolder& folder, const HeldFolder& copy) {
    finishFolder(folder, copy);
    return 0;
  };
  return walkTree(Entry(TreeItem(from.fd(), from.name, source), to.fd(), to.name), source, walk);
}

// Opens a folder of the tree to empty it. Copies keep their folders' modes, so a tree of ours
// may hold folders that even their owner cannot empty (0555 is common in application bundles):
// one the caller owns gets owner read, write and search permission first. The change is made
// on the opened folder once its type and owner were checked there, so it reaches neither a
// link's target nor another owner's folder that took the name meanwhile.
int openFolderToEmpty(int parent, const std::string& name, UniqueFd& out) {
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (fd.get() >= 0) {
    if (::fstat(fd.get(), &st) != 0) return errno;
    if ((st.st_mode & S_IRWXU) != S_IRWXU && st.st_uid == ::geteuid()) {
      ::fchmod(fd.get(), (st.st_mode & 07777) | S_IRWXU);
    }
    out = std::move(fd);
    return 0;
  }
  if (errno != EACCES) return errno;
  // Not even readable: opened for its path alone, it can be checked and opened up, then read.
  UniqueFd bare(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (bare.get() < 0) return errno;
  if (::fstat(bare.get(), &st) != 0) return errno;
  if (st.st_uid != ::geteuid()) return EACCES;
  // Such a descriptor takes no fchmod; its /proc entry names that very folder.
  const std::string self = "/proc/self/fd/" + std::to_string(bare.get());
  if (::chmod(self.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) return EACCES;
  UniqueFd readable(::openat(bare.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.get() < 0) return errno;
  out = std::move(readable);
  return 0;
}

int removeTree(const Place& place, const std::string& root, std::string& failedPath) {
  auto fail = [&](int error, const TreeItem& item) {
    failedPath = item.path();
    return error;
  };
  TreeWalk walk;
  walk.visit = [&](const Entry& entry, Opened& opened) {
    struct stat st;
    if (::fstatat(entry.folder(), entry.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(errno, entry);
    }
    if (!S_ISDIR(st.st_mode)) {
      return ::unlinkat(entry.folder(), entry.name().c_str(), 0) == 0 ? 0 : fail(errno, entry);
    }
    if (int error = openFolderToEmpty(entry.folder(), entry.name(), opened.folder)) {
      return fail(error, entry);
    }
    return 0;
  };
  walk.failed = [&](int error, const Entry& at, Side) { return fail(error, at); };
  walk.leave = [&](const Entry& entry, const HeldFolder& folder, const HeldFolder&) {
    // The folder emptied goes, not something else that took its name meanwhile.
    struct stat now;
    if (::fstatat(entry.folder(), entry.name().c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(errno, entry);
    }
    if (!sameItem(now, folder.st)) return fail(ESTALE, entry);
    return ::unlinkat(entry.folder(), entry.name().c_str(), AT_REMOVEDIR) == 0 ? 0
                                                                               : fail(errno, entry);
  };
  const std::string none;
  return walkTree(Entry(TreeItem(place.fd(), place.name, root), -1, none), root, walk);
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
  Place from, to;
  if (int error = openPlace(source, from)) {
    return cocoaFileError(FileOperation::kRead, error, source);
  }
  if (int error = openPlace(destination, to)) {
    return cocoaFileError(FileOperation::kCopy, error, source, destination);
  }
  CopyFailure failure{destination};
  int error = copyTree(from, source, to, destination, special, failure);
  if (error == 0) return nullptr;
  // Take away the part made so far, unless the destination was never ours to make.
  if (!(failure.path == destination && error == EEXIST)) {
    std::string ignored;
    if (::fstatat(to.fd(), to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      removeTree(to, destination, ignored);
    }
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
  Place place;
  std::string failedPath = path;
  int error = openPlace(path, place);
  if (error == 0) error = removeTree(place, path, failedPath);
  if (error == 0) return nullptr;
  return cocoaFileError(FileOperation::kRemove, error, failedPath);
}

std::string TreeItem::pathUnder(const std::string& rootPath) const {
  if (isRoot()) return rootPath;
  size_t length = rootPath.size() + 1 + name_.size();
  for (size_t i = 0; i < depth_; ++i) length += 1 + (*trail_)[i].size();
  std::string path;
  path.reserve(length);
  path += rootPath;
  for (size_t i = 0; i < depth_; ++i) (path += '/') += (*trail_)[i];
  (path += '/') += name_;
  return path;
}

bool visitTree(const std::string& root, const std::function<void(const TreeItem&)>& visit) {
  Place place;
  if (openPlace(root, place) != 0) {
    // Its folder cannot be opened: the root is named by its path alone, and is no folder to walk.
    visit(TreeItem(AT_FDCWD, root, root));
    return false;
  }
  TreeWalk walk;
  walk.visit = [&](const Entry& entry, Opened& opened) {
    visit(entry);
    if (entry.isRoot()) {
      // The root itself may be a link to the folder to walk.
      opened.folder = UniqueFd(
          ::openat(entry.folder(), entry.name().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      return opened.folder.get() >= 0 ? 0 : errno;
    }
    struct stat st;
    if (::fstatat(entry.folder(), entry.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      // An unreadable folder is skipped.
      opened.folder = UniqueFd(::openat(entry.folder(), entry.name().c_str(),
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return 0;
  };
  walk.failed = [&](int error, const Entry& at, Side) { return at.isRoot() ? error : 0; };
  const std::string none;
  return walkTree(Entry(TreeItem(place.fd(), place.name, root), -1, none), root, walk) == 0;
}

std::optional<std::vector<std::string>> enumerateTree(const std::string& root) {
  std::vector<std::string> items;
  const bool walked = visitTree(root, [&](const TreeItem& item) {
    if (!item.isRoot()) items.push_back(item.path());
  });
  if (!walked) return std::nullopt;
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

int removeExtendedAttributeNoFollow(const TreeItem& item, const std::string& name) {
  if (item.folder() == AT_FDCWD) return removeExtendedAttributeNoFollow(item.name(), name);
  // Linux has no attribute calls relative to a folder: the folder's /proc entry leads to that
  // very folder, and the item's own name, the last step, is not followed. The path stays short
  // however deep the item lies.
  return removeExtendedAttributeNoFollow(
      "/proc/self/fd/" + std::to_string(item.folder()) + "/" + item.name(), name);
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
