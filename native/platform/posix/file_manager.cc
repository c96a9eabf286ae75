// File operations on POSIX calls with the file manager's semantics: copy and move never replace
// an existing destination (renameat2 RENAME_NOREPLACE), errors become Cocoa file errors.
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

#include <memory>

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

// Copies one item; on failure `failedPath` and `readSide` say which side failed.
int copyTree(const std::string& source, const std::string& destination, std::string& failedPath,
             bool& readSide) {
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) {
    failedPath = source, readSide = true;
    return errno;
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(source.c_str(), target.data(), target.size());
    if (n < 0) {
      failedPath = source, readSide = true;
      return errno;
    }
    target.resize(static_cast<size_t>(n));
    if (::symlink(target.c_str(), destination.c_str()) != 0) {
      failedPath = destination, readSide = false;
      return errno;
    }
    return 0;
  }
  if (S_ISDIR(st.st_mode)) {
    UniqueDir dir(::opendir(source.c_str()));
    if (!dir) {
      failedPath = source, readSide = true;
      return errno;
    }
    if (::mkdir(destination.c_str(), 0700) != 0) {
      failedPath = destination, readSide = false;
      return errno;
    }
    for (const std::string& name : childNames(dir.get())) {
      if (int error =
              copyTree(source + "/" + name, destination + "/" + name, failedPath, readSide)) {
        return error;
      }
    }
    UniqueFd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd dst(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (src.get() >= 0 && dst.get() >= 0) {
      copyAttributes(src.get(), dst.get());
      ::fchmod(dst.get(), st.st_mode & 07777);
      copyTimes(dst.get(), st);
    } else if (dst.get() >= 0) {
      ::fchmod(dst.get(), st.st_mode & 07777);
    }
    return 0;
  }
  if (!S_ISREG(st.st_mode)) {
    // Devices, sockets and pipes are not part of an application bundle.
    failedPath = source, readSide = true;
    return ENOTSUP;
  }
  UniqueFd src(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (src.get() < 0) {
    failedPath = source, readSide = true;
    return errno;
  }
  UniqueFd dst(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (dst.get() < 0) {
    failedPath = destination, readSide = false;
    return errno;
  }
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(src.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failedPath = source, readSide = true;
      return errno;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(dst.get(), buffer + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failedPath = destination, readSide = false;
        return errno;
      }
      off += w;
    }
  }
  copyAttributes(src.get(), dst.get());
  ::fchmod(dst.get(), st.st_mode & 07777);
  copyTimes(dst.get(), st);
  return 0;
}

int removeTree(const std::string& path, std::string& failedPath) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    failedPath = path;
    return errno;
  }
  if (S_ISDIR(st.st_mode)) {
    UniqueDir dir(::opendir(path.c_str()));
    if (!dir) {
      failedPath = path;
      return errno;
    }
    for (const std::string& name : childNames(dir.get())) {
      if (int error = removeTree(path + "/" + name, failedPath)) return error;
    }
    dir.reset();
    if (::rmdir(path.c_str()) != 0) {
      failedPath = path;
      return errno;
    }
    return 0;
  }
  if (::unlink(path.c_str()) != 0) {
    failedPath = path;
    return errno;
  }
  return 0;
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

ErrorRef copyItem(const std::string& source, const std::string& destination) {
  struct stat st;
  if (::lstat(destination.c_str(), &st) == 0) {
    return cocoaFileError(FileOperation::kCopy, EEXIST, source, destination);
  }
  std::string failedPath;
  bool readSide = false;
  int error = copyTree(source, destination, failedPath, readSide);
  if (error == 0) return nullptr;
  // Take away the part made so far, unless the destination was never ours to make.
  if (!(failedPath == destination && error == EEXIST)) {
    std::string ignored;
    if (::lstat(destination.c_str(), &st) == 0) removeTree(destination, ignored);
  }
  if (readSide) return cocoaFileError(FileOperation::kRead, error, failedPath);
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
  UniqueDir top(::opendir(root.c_str()));
  if (!top) return std::nullopt;
  std::vector<std::string> items;
  // Depth-first, parents before contents; an explicit stack keeps deep trees off the call stack.
  std::vector<std::pair<UniqueDir, std::string>> stack;
  stack.emplace_back(std::move(top), root);
  while (!stack.empty()) {
    auto& [dir, path] = stack.back();
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      stack.pop_back();
      continue;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string child = path + "/" + name;
    items.push_back(child);
    struct stat st;
    if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      UniqueDir sub(::opendir(child.c_str()));
      if (sub) stack.emplace_back(std::move(sub), child);
    }
  }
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
  if (::lremovexattr(path.c_str(), linuxName.c_str()) == 0) return 0;
  int error = errno;
  // Linux keeps user attributes only on files and folders: a symbolic link cannot carry one, so
  // the refusal to remove it means it is not there.
  struct stat st;
  if (error == EPERM && linuxName.rfind("user.", 0) == 0 && ::lstat(path.c_str(), &st) == 0 &&
      !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return ENODATA;
  }
  return error;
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
