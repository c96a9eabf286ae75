/*
 * Copies owner, group, permission bits and extended ACL from an original file to its replacement
 * through open descriptors. It then re-reads both files and fails with the "changed" error if
 * either no longer matches what the original had at the start. Each step returns an IoError on
 * failure, and the UniqueFd owners close both descriptors on every return. run_prepare_replacement
 * turns that result into the task fields the JavaScript binding reads.
 */
#include "replacement_permissions.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "vumo/platform/acl.h"
#include "vumo/platform/unique_fd.h"

namespace vumo_file_access_permissions {
namespace {

using vumo::platform::ExtendedAcl;
using vumo::platform::UniqueFd;

// All twelve bits, including set-user-ID, set-group-ID and sticky, so a mode like 04755 is copied
// whole.
constexpr mode_t kPermissionBits = 07777;
// The regular-file type plus the twelve permission bits.
constexpr mode_t kRegularWithPermissions = S_IFREG | kPermissionBits;

const char kNotDifferentRegular[] = "replacement must be a different regular file";
const char kChanged[] = "access permissions changed during preparation";

// Read-only, not following a final symbolic link, and never blocking: a FIFO at either path
// must not hang the worker; the regular-file check refuses it afterwards.
std::optional<IoError> openFile(const std::string& path, std::unique_ptr<UniqueFd>& out) {
  // A NUL would end the C string early and name another path, so such a path is refused before
  // open.
  if (path.find('\0') != std::string::npos) return IoError::nulInPath();
  // O_NOFOLLOW makes a symbolic link at the final component fail with ELOOP, which maps to kind
  // Other with an empty code.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return IoError::fromErrno(errno);
  out = std::make_unique<UniqueFd>(fd);
  return std::nullopt;
}

std::optional<IoError> statFile(int fd, struct stat& st) {
  if (fstat(fd, &st) != 0) return IoError::fromErrno(errno);
  return std::nullopt;
}

// Present (acl set), absent (acl null) or a failure.
std::optional<IoError> readAcl(int fd, std::unique_ptr<ExtendedAcl>& acl) {
  acl.reset();
  int err = vumo::platform::readExtendedAcl(fd, acl);
  // ENOENT is taken as "no extended ACL", leaving acl null; any other error is a failure.
  if (err == ENOENT) {
    acl.reset();
    return std::nullopt;
  }
  if (err != 0) return IoError::fromErrno(err);
  return std::nullopt;
}

std::optional<IoError> aclText(const ExtendedAcl& acl, std::string& out) {
  int err = vumo::platform::extendedAclText(acl, out);
  if (err != 0) return IoError::fromErrno(err);
  return std::nullopt;
}

// Compares file type and permission bits together, plus owner and group; size and times play no
// part.
bool sameSettings(const struct stat& now, const struct stat& original) {
  return (now.st_mode & kRegularWithPermissions) == (original.st_mode & kRegularWithPermissions) &&
         now.st_uid == original.st_uid && now.st_gid == original.st_gid;
}

// The extended ACL read now must match what the original had at the start.
std::optional<IoError> aclMatches(int fd, const std::optional<std::string>& originalText) {
  std::unique_ptr<ExtendedAcl> acl;
  if (auto error = readAcl(fd, acl)) return error;
  // No ACL now matches only if the original had none at the start.
  if (!acl) {
    if (originalText) return IoError::other(kChanged);
    return std::nullopt;
  }
  std::string text;
  if (auto error = aclText(*acl, text)) return error;
  // An ACL present now but absent at the start, or one with different text, counts as a change.
  if (!originalText || text != *originalText) return IoError::other(kChanged);
  return std::nullopt;
}

}  // namespace

std::optional<IoError> apply_replacement_permissions(const PrepareReplacementTask& task,
                                                     const BeforeVerifyHook& beforeVerify) {
  // Declared in this order so that the replacement closes first, then the original.
  std::unique_ptr<UniqueFd> original;
  std::unique_ptr<UniqueFd> replacement;
  // Both files are opened before any stat, so every later check and change works on these same
  // files even if the paths are renamed meanwhile.
  if (auto error = openFile(task.originalPath, original)) return error;
  if (auto error = openFile(task.replacementPath, replacement)) return error;

  struct stat originalStat {};
  struct stat replacementStat {};
  if (auto error = statFile(original->get(), originalStat)) return error;
  if (auto error = statFile(replacement->get(), replacementStat)) return error;
  // Same device and inode means the same file, which also catches a hard link to the original
  // under another name.
  if (!S_ISREG(originalStat.st_mode) || !S_ISREG(replacementStat.st_mode) ||
      (originalStat.st_dev == replacementStat.st_dev &&
       originalStat.st_ino == replacementStat.st_ino)) {
    return IoError::other(kNotDifferentRegular);
  }

  // Read before the replacement is touched, so the copy and the later checks both use the
  // original's state at the start.
  std::unique_ptr<ExtendedAcl> originalAcl;
  if (auto error = readAcl(original->get(), originalAcl)) return error;

  if (fchown(replacement->get(), originalStat.st_uid, originalStat.st_gid) != 0) {
    return IoError::fromErrno(errno);
  }
  // Done after fchown because POSIX lets a change of owner clear the set-user-ID and set-group-ID
  // bits; chmod afterwards restores them.
  if (fchmod(replacement->get(), originalStat.st_mode & kPermissionBits) != 0) {
    return IoError::fromErrno(errno);
  }
  if (originalAcl) {
    if (int err = vumo::platform::setExtendedAcl(replacement->get(), *originalAcl)) {
      return IoError::fromErrno(err);
    }
  } else {
    // When the original has no ACL, any extended ACL already on the replacement is replaced by an
    // empty one, so it cannot keep extra grants.
    std::unique_ptr<ExtendedAcl> existing;
    if (auto error = readAcl(replacement->get(), existing)) return error;
    if (existing) {
      std::unique_ptr<ExtendedAcl> empty;
      if (int err = vumo::platform::emptyExtendedAcl(empty)) return IoError::fromErrno(err);
      if (int err = vumo::platform::setExtendedAcl(replacement->get(), *empty)) {
        return IoError::fromErrno(err);
      }
    }
  }

  // The hook runs after every change and before any check, the window in which tests alter a file.
  if (beforeVerify) beforeVerify();

  struct stat replacementNow {};
  struct stat originalNow {};
  if (auto error = statFile(replacement->get(), replacementNow)) return error;
  if (auto error = statFile(original->get(), originalNow)) return error;
  std::optional<std::string> originalText;
  // The text of the original's starting ACL is what both files are compared against.
  if (originalAcl) {
    originalText.emplace();
    if (auto error = aclText(*originalAcl, *originalText)) return error;
  }
  // Both files are measured against originalStat, not against each other, so a change to the
  // original after the copy is caught too.
  if (!sameSettings(replacementNow, originalStat) || !sameSettings(originalNow, originalStat)) {
    return IoError::other(kChanged);
  }
  if (auto error = aclMatches(replacement->get(), originalText)) return error;
  if (auto error = aclMatches(original->get(), originalText)) return error;

  // Flushed only after verification passes, so a refused replacement is not synced.
  if (int err = vumo::platform::fullFlush(replacement->get())) return IoError::fromErrno(err);
  return std::nullopt;
}

// A missing original gives kind NotFound, so code is "ENOENT" and failure is kFailurePrefix + "No
// such file or directory (os error 2)". An error with an empty code leaves task.code unset.
void run_prepare_replacement(PrepareReplacementTask& task) {
  if (auto error = apply_replacement_permissions(task)) {
    std::string code = error->code();
    if (!code.empty()) task.code = code;
    task.failure = kFailurePrefix + error->display();
  }
}

}  // namespace vumo_file_access_permissions
