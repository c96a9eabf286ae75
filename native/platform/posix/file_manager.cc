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
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <utility>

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

// The names in a folder stream, all of them or an error: the stream's end and a failed read
// both show as a null entry, told apart by errno. An interrupted read is read again.
int childNames(DIR* dir, std::vector<std::string>& names) {
  names.clear();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
}

// The names in an open folder, read through a descriptor of their own so that the folder's
// stays free for the steps below it. `call` names the system call that failed.
int folderNames(int folder, std::vector<std::string>& names, const char*& call) {
  call = "fcntl";
  UniqueFd listing(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (listing.get() < 0) return errno;
  call = "fdopendir";
  UniqueDir dir(::fdopendir(listing.get()));
  if (!dir) return errno;
  listing.release();
  ::rewinddir(dir.get());
  call = "readdir";
  return childNames(dir.get(), names);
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
  // A step of the walk itself failed at `at`, in the system call `call`: an errno value ends the
  // walk; 0 skips a folder that could not be listed whole (any other failure ends the walk all
  // the same).
  std::function<int(int error, const Entry& at, Side side, const char* call)> failed;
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
      return walk.failed(errno, entry, Side::Source, "fstat");
    }
    if (opened.destination.get() >= 0 &&
        ::fstat(opened.destination.get(), &level.destination.st) != 0) {
      return walk.failed(errno, entry, Side::Destination, "fstat");
    }
    level.folder.fd = std::move(opened.folder);
    level.destination.fd = std::move(opened.destination);
    const char* call = nullptr;
    if (int error = folderNames(level.folder.fd.get(), level.names, call)) {
      return walk.failed(error, entry, Side::Source, call);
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
          walk.failed(error, levelEntry(index - 1), Side::Source, "openat");
          return error;
        }
        if (int error = reopenParent(parent.destination, folder.destination)) {
          walk.failed(error, levelEntry(index - 1), Side::Destination, "openat");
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

// Which item a copy failed on, whether reading it or making its copy failed, and in which
// system call; the copy's path is the item's place under `destinationRoot`.
struct CopyFailure {
  const std::string& destinationRoot;
  std::string path;
  bool readSide = false;
  const char* call = nullptr;

  int reading(int error, const TreeItem& item, const char* failedCall) {
    path = item.path();
    readSide = true;
    call = failedCall;
    return error;
  }
  int making(int error, const TreeItem& item, const char* failedCall) {
    path = item.pathUnder(destinationRoot);
    readSide = false;
    call = failedCall;
    return error;
  }
};

// Where copying a file's bytes failed: the call, and whether it read the source.
struct DataStep {
  bool readSide = false;
  const char* call = nullptr;

  int failed(int error, bool reading, const char* failedCall) {
    readSide = reading;
    call = failedCall;
    return error;
  }
};

// Whether the destination refuses to hold an attribute, which a copy then passes over: the file
// system holds no attributes (of that namespace), or the namespace is one the account may not
// write. User attributes and access lists are the owner's to set on what it owns.
bool attributeRefused(const char* name, int error) {
  if (error == ENOTSUP) return true;
  const bool ownersNamespace =
      std::strncmp(name, "user.", 5) == 0 || std::strncmp(name, "system.", 7) == 0;
  return (error == EPERM || error == EACCES) && !ownersNamespace;
}

// The access lists of a folder change what its owner may do in it, so a copy that still has
// work to do in its folders holds them back until the end.
bool isAccessList(const char* name) { return std::strncmp(name, "system.posix_acl_", 17) == 0; }

using Attributes = std::vector<std::pair<std::string, std::string>>;

// Reads the whole list of a file's attribute names, or its value of one attribute: a list or a
// value that grows between asking its size and reading it is asked for again.
template <typename Read>
int readGrowing(std::string& out, Read read) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = read(nullptr, 0);
    if (size < 0) return errno;
    out.assign(static_cast<size_t>(size), '\0');
    if (size == 0) return 0;
    const ssize_t n = read(out.data(), out.size());
    if (n >= 0) {
      out.resize(static_cast<size_t>(n));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
  return ERANGE;
}

// Copies an item's extended attributes onto its copy. With `held`, access lists are collected
// there instead of being set.
int copyAttributes(int from, int to, const TreeItem& item, CopyFailure& failure,
                   Attributes* held = nullptr) {
  std::string names;
  if (int error = readGrowing(
          names, [&](char* list, size_t size) { return ::flistxattr(from, list, size); })) {
    return error == ENOTSUP ? 0 : failure.reading(error, item, "flistxattr");
  }
  for (size_t at = 0; at < names.size();) {
    const char* name = names.data() + at;
    at += std::strlen(name) + 1;
    std::string value;
    if (int error = readGrowing(
            value, [&](char* data, size_t size) { return ::fgetxattr(from, name, data, size); })) {
      if (error == ENODATA) continue;  // removed since the list was read
      return failure.reading(error, item, "fgetxattr");
    }
    if (held && isAccessList(name)) {
      held->emplace_back(name, std::move(value));
      continue;
    }
    if (::fsetxattr(to, name, value.data(), value.size(), 0) != 0 &&
        !attributeRefused(name, errno)) {
      return failure.making(errno, item, "fsetxattr");
    }
  }
  return 0;
}

int setAttributes(int to, const Attributes& attributes, const TreeItem& item,
                  CopyFailure& failure) {
  for (const auto& [name, value] : attributes) {
    if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0 &&
        !attributeRefused(name.c_str(), errno)) {
      return failure.making(errno, item, "fsetxattr");
    }
  }
  return 0;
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

// A copy's mode and times go on last: the copy's own account may always set them.
int setModeAndTimes(int fd, const struct stat& source, const struct stat& copy,
                    const TreeItem& item, CopyFailure& failure) {
  if (::fchmod(fd, copyMode(source, copy)) != 0) return failure.making(errno, item, "fchmod");
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  if (::futimens(fd, times) != 0) return failure.making(errno, item, "futimens");
  return 0;
}

// Copies bytes from `at` up to `end` of one file to the same offsets of another, and moves `at`
// on. The kernel copies them where it can (`kernel`); elsewhere (across file systems on some
// kernels, special file systems) they pass through `buffer`, on the heap. A source that ends
// before `end` sets `ended`.
int copyRange(int from, int to, off_t& at, off_t end, bool kernel, std::vector<char>& buffer,
              DataStep& step, bool& ended) {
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
    return step.failed(errno, false, "copy_file_range");
  }
  if (at < end && buffer.empty()) buffer.resize(size_t{1} << 16);
  while (at < end) {
    const ssize_t n = ::pread(from, buffer.data(),
                              static_cast<size_t>(std::min<off_t>(end - at, buffer.size())), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return step.failed(errno, true, "pread");
    if (n == 0) {
      ended = true;
      return 0;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w =
          ::pwrite(to, buffer.data() + done, static_cast<size_t>(n - done), at + done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return step.failed(errno, false, "pwrite");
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
int copyData(int from, int to, const struct stat& st, std::vector<char>& buffer, DataStep& step) {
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
    if (int error = copyRange(from, to, at, hole, true, buffer, step, ended)) return error;
  }
  if (!ended && at < size) {
    if (int error = copyRange(from, to, at, size, true, buffer, step, ended)) return error;
  }
  if (!ended) {
    const off_t unbounded = std::numeric_limits<off_t>::max();
    if (int error = copyRange(from, to, at, unbounded, false, buffer, step, ended)) return error;
  }
  if (sparse && ::ftruncate(to, at) != 0) return step.failed(errno, false, "ftruncate");
  return 0;
}

int copyFile(const Entry& entry, std::vector<char>& buffer, CopyFailure& failure) {
  // The file may have been swapped for a pipe or a link since it was looked at.
  UniqueFd src;
  if (int error = openRegularFileAt(entry.folder(), entry.name(), src, FinalLink::Refuse)) {
    return failure.reading(error == EINVAL ? ENOTSUP : error, entry, "openat");
  }
  struct stat st;
  if (::fstat(src.get(), &st) != 0) return failure.reading(errno, entry, "fstat");
  UniqueFd dst(::openat(entry.destination, entry.destinationName.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (dst.get() < 0) return failure.making(errno, entry, "openat");
  DataStep step;
  if (int error = copyData(src.get(), dst.get(), st, buffer, step)) {
    return step.readSide ? failure.reading(error, entry, step.call)
                         : failure.making(error, entry, step.call);
  }
  struct stat made;
  if (::fstat(dst.get(), &made) != 0) return failure.making(errno, entry, "fstat");
  if (int error = copyAttributes(src.get(), dst.get(), entry, failure)) return error;
  if (int error = setModeAndTimes(dst.get(), st, made, entry, failure)) return error;
  // A write the file system could not complete may show only when the file is closed.
  if (int error = dst.close(); error != 0 && error != EINTR) {
    return failure.making(error, entry, "close");
  }
  return 0;
}

// A link's target: at most what a path holds, so that one read always takes it whole.
int readLinkAt(int folder, const std::string& name, std::string& target) {
  target.assign(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
  if (n < 0) return errno;
  if (static_cast<size_t>(n) == target.size()) return ENAMETOOLONG;
  target.resize(static_cast<size_t>(n));
  return 0;
}

int copyLink(const Entry& entry, const struct stat& st, CopyFailure& failure) {
  std::string target;
  if (int error = readLinkAt(entry.folder(), entry.name(), target)) {
    return failure.reading(error, entry, "readlinkat");
  }
  if (::symlinkat(target.c_str(), entry.destination, entry.destinationName.c_str()) != 0) {
    return failure.making(errno, entry, "symlinkat");
  }
  // A link keeps its own times, as files and folders do.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(entry.destination, entry.destinationName.c_str(), times, AT_SYMLINK_NOFOLLOW) !=
      0) {
    return failure.making(errno, entry, "utimensat");
  }
  return 0;
}

// A folder is opened for the copy of its contents, and its copy made and opened for them.
int copyFolder(const Entry& entry, Opened& opened, CopyFailure& failure) {
  UniqueFd from(::openat(entry.folder(), entry.name().c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (from.get() < 0) return failure.reading(errno, entry, "openat");
  if (::mkdirat(entry.destination, entry.destinationName.c_str(), 0700) != 0) {
    return failure.making(errno, entry, "mkdirat");
  }
  UniqueFd made(::openat(entry.destination, entry.destinationName.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (made.get() < 0) return failure.making(errno, entry, "openat");
  opened.folder = std::move(from);
  opened.destination = std::move(made);
  return 0;
}

// The most links one resolution follows, as the kernel's own limit.
constexpr int kMaxLinksFollowed = 40;

// Whether following `target`, the target of a link in `folder` (`depth` folders below the root
// of a copy), stays at or below that root, as the kernel would follow it: links met on the way
// are followed in the copy, ".." goes to the real parent. Below an item that does not exist (or
// is no folder) names are taken as they stand, as if folders were made there later. Any failure
// to look counts as leading out.
bool leadsOnlyInside(int folder, size_t depth, const std::string& target) {
  std::vector<std::string> pending;  // the names still to follow, the next one last
  auto follow = [&](const std::string& path) {
    const size_t end = pending.size();
    for (size_t start = 0; start <= path.size();) {
      size_t slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      if (slash > start) pending.push_back(path.substr(start, slash - start));
      start = slash + 1;
    }
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(end), pending.end());
  };
  if (target.empty() || target.front() == '/') return false;
  follow(target);
  UniqueFd held;
  int at = folder;       // the deepest folder reached that exists
  size_t real = depth;   // its depth
  size_t level = depth;  // the depth the names have led to
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (level == 0) return false;
      if (level == real) {
        UniqueFd up(::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (up.get() < 0) return false;
        held = std::move(up);
        at = held.get();
        --real;
      }
      --level;
      continue;
    }
    if (level > real) {
      ++level;
      continue;
    }
    struct stat st;
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return false;
      ++level;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // Followed from the folder that holds it.
      std::string next;
      if (++links > kMaxLinksFollowed || readLinkAt(at, name, next) != 0 || next.empty() ||
          next.front() == '/') {
        return false;
      }
      follow(next);
      continue;
    }
    ++level;
    if (!S_ISDIR(st.st_mode)) continue;  // nothing lies below it
    UniqueFd down(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (down.get() < 0) return false;
    held = std::move(down);
    at = held.get();
    ++real;
  }
  return true;
}

// What a folder of a copy is given once its contents are done, kept while the links of the copy
// are decided: the source's status and its access lists.
struct FolderFinish {
  struct stat source;
  Attributes accessLists;
};
using FolderKey = std::pair<dev_t, ino_t>;

// A folder's attributes, mode and times go on last, so that a read-only folder can be filled;
// with `later`, only its attributes, the rest is kept there for the end of the copy.
int finishFolder(const Entry& entry, const HeldFolder& source, const HeldFolder& destination,
                 CopyFailure& failure, std::map<FolderKey, FolderFinish>* later) {
  if (later == nullptr) {
    if (int error = copyAttributes(source.fd.get(), destination.fd.get(), entry, failure)) {
      return error;
    }
    return setModeAndTimes(destination.fd.get(), source.st, destination.st, entry, failure);
  }
  FolderFinish& finish = (*later)[{destination.st.st_dev, destination.st.st_ino}];
  finish.source = source.st;
  return copyAttributes(source.fd.get(), destination.fd.get(), entry, failure, &finish.accessLists);
}

// Opens the copy's root (`item` is the root entry) or a folder below it for a walk over the
// copy; anything else is not entered.
int enterCopyFolder(const Entry& item, const struct stat& st, Opened& opened,
                    CopyFailure& failure) {
  if (!S_ISDIR(st.st_mode)) return 0;
  opened.folder = UniqueFd(::openat(item.folder(), item.name().c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return opened.folder.get() >= 0 ? 0 : failure.making(errno, item, "openat");
}

// Walks a finished copy: `each` for every item with its status (links not followed).
int walkCopy(const Place& to, const std::string& destination, CopyFailure& failure,
             const std::function<int(const Entry&, const struct stat&, Opened&)>& each,
             const std::function<int(const Entry&, const HeldFolder&)>& leave = {}) {
  TreeWalk walk;
  walk.visit = [&](const Entry& entry, Opened& opened) {
    struct stat st;
    if (::fstatat(entry.folder(), entry.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return failure.making(errno, entry, "fstatat");
    }
    return each(entry, st, opened);
  };
  walk.failed = [&](int error, const Entry& at, Side, const char* call) {
    // The walk lists the copy alone: every failure is the copy's.
    return failure.making(error, at, call);
  };
  if (leave) {
    walk.leave = [&](const Entry& entry, const HeldFolder& folder, const HeldFolder&) {
      return leave(entry, folder);
    };
  }
  const Entry root(TreeItem(to.fd(), to.name, destination), -1, to.name);
  return walkTree(root, destination, walk);
}

// Leaves out the links of a finished copy that could lead out of it; then gives its folders
// the modes, times and access lists held back for them, each folder before the one holding it.
int finishCopyKeepingLinksInside(const Place& to, const std::string& destination,
                                 std::map<FolderKey, FolderFinish>& later, CopyFailure& failure) {
  int error = walkCopy(to, destination, failure,
                       [&](const Entry& item, const struct stat& st, Opened& opened) {
                         if (!S_ISLNK(st.st_mode)) {
                           return enterCopyFolder(item, st, opened, failure);
                         }
                         std::string target;
                         if (readLinkAt(item.folder(), item.name(), target) == 0 &&
                             leadsOnlyInside(item.folder(), item.depth(), target)) {
                           return 0;
                         }
                         return ::unlinkat(item.folder(), item.name().c_str(), 0) == 0
                                    ? 0
                                    : failure.making(errno, item, "unlinkat");
                       });
  if (error != 0) return error;
  return walkCopy(
      to, destination, failure,
      [&](const Entry& item, const struct stat& st, Opened& opened) {
        return enterCopyFolder(item, st, opened, failure);
      },
      [&](const Entry& item, const HeldFolder& folder) {
        auto found = later.find({folder.st.st_dev, folder.st.st_ino});
        if (found == later.end()) return failure.making(ESTALE, item, "fstat");
        const FolderFinish& finish = found->second;
        if (int error = setAttributes(folder.fd.get(), finish.accessLists, item, failure)) {
          return error;
        }
        return setModeAndTimes(folder.fd.get(), finish.source, folder.st, item, failure);
      });
}

int copyTree(const Place& from, const std::string& source, const Place& to,
             const std::string& destination, SpecialItems special, OutwardLinks outward,
             CopyFailure& failure) {
  std::vector<char> buffer;
  std::map<FolderKey, FolderFinish> later;
  const bool decideLinks = outward == OutwardLinks::LeaveOut;
  TreeWalk walk;
  walk.visit = [&](const Entry& entry, Opened& opened) {
    struct stat st;
    if (::fstatat(entry.folder(), entry.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return failure.reading(errno, entry, "fstatat");
    }
    if (S_ISLNK(st.st_mode)) {
      // The copy's root has nothing inside it for a link to lead to.
      if (decideLinks && entry.isRoot()) return failure.reading(ELOOP, entry, "fstatat");
      return copyLink(entry, st, failure);
    }
    if (S_ISREG(st.st_mode)) return copyFile(entry, buffer, failure);
    if (S_ISDIR(st.st_mode)) return copyFolder(entry, opened, failure);
    // Pipes, sockets and devices hold no data to copy.
    if (special == SpecialItems::LeaveOut && !entry.isRoot()) return 0;
    return failure.reading(ENOTSUP, entry, "fstatat");
  };
  walk.failed = [&](int error, const Entry& at, Side side, const char* call) {
    return side == Side::Source ? failure.reading(error, at, call)
                                : failure.making(error, at, call);
  };
  walk.leave = [&](const Entry& entry, const HeldFolder& folder, const HeldFolder& copy) {
    return finishFolder(entry, folder, copy, failure, decideLinks ? &later : nullptr);
  };
  const Entry root(TreeItem(from.fd(), from.name, source), to.fd(), to.name);
  if (int error = walkTree(root, source, walk)) return error;
  return decideLinks ? finishCopyKeepingLinksInside(to, destination, later, failure) : 0;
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
    if ((st.st_mode & S_IRWXU) != S_IRWXU && st.st_uid == ::geteuid() &&
        ::fchmod(fd.get(), (st.st_mode & 07777) | S_IRWXU) != 0) {
      return errno;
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
  walk.failed = [&](int error, const Entry& at, Side, const char*) { return fail(error, at); };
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

ErrorRef copyItem(const std::string& source, const std::string& destination, SpecialItems special,
                  OutwardLinks outward) {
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
  int error = copyTree(from, source, to, destination, special, outward, failure);
  if (error == 0) return nullptr;
  // Take away the part made so far, unless the destination was never ours to make.
  if (!(failure.path == destination && error == EEXIST)) {
    std::string ignored;
    if (::fstatat(to.fd(), to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      removeTree(to, destination, ignored);
    }
  }
  ErrorRecord record = failure.readSide
                           ? *cocoaFileError(FileOperation::kRead, error, failure.path)
                           : *cocoaFileError(FileOperation::kCopy, error, source, destination);
  // The item whose copy failed, and the call that failed on it.
  record.userInfo[kFilePathErrorKey] = failure.path;
  if (failure.call) record.userInfo[kFailedCallErrorKey] = std::string(failure.call);
  return std::make_shared<const ErrorRecord>(std::move(record));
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

int visitTree(const std::string& root, const std::function<void(const TreeItem&)>& visit,
              const SkippedFolder& skipped) {
  Place place;
  if (int error = openPlace(root, place)) {
    // Its folder cannot be opened: the root is named by its path alone, and is no folder to walk.
    visit(TreeItem(AT_FDCWD, root, root));
    return error;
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
    if (::fstatat(entry.folder(), entry.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since it was listed: nothing of it is left to visit.
      return errno == ENOENT ? 0 : walk.failed(errno, entry, Side::Source, "fstatat");
    }
    if (!S_ISDIR(st.st_mode)) return 0;
    opened.folder = UniqueFd(::openat(entry.folder(), entry.name().c_str(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return opened.folder.get() >= 0 ? 0 : walk.failed(errno, entry, Side::Source, "openat");
  };
  walk.failed = [&](int error, const Entry& at, Side, const char*) {
    if (at.isRoot()) return error;
    skipped(at, error);
    return 0;
  };
  const std::string none;
  return walkTree(Entry(TreeItem(place.fd(), place.name, root), -1, none), root, walk);
}

std::optional<std::vector<std::string>> enumerateTree(const std::string& root) {
  std::vector<std::string> items;
  bool whole = true;
  const int walked = visitTree(
      root,
      [&](const TreeItem& item) {
        if (!item.isRoot()) items.push_back(item.path());
      },
      [&](const TreeItem&, int) { whole = false; });
  if (walked != 0 || !whole) return std::nullopt;
  return items;
}

std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path) {
  UniqueDir dir(::opendir(path.c_str()));
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  if (childNames(dir.get(), names) != 0) return std::nullopt;
  std::vector<std::string> entries;
  const std::string prefix = !path.empty() && path.back() == '/' ? path : path + "/";
  for (const std::string& name : names) entries.push_back(prefix + name);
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
