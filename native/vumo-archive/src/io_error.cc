/*
 * Builds and inspects IoError values. It names each kind, maps errno values to kinds, and provides
 * three ways to make an error: an OS error from a number, a plain error from a kind and message,
 * or a wrapper over a cause. A wrapper holds its cause through a shared pointer to a copy, so the
 * chain ends at the first error with no cause, and copies of an error share it. innermost walks
 * that chain. The small helpers at the end build the NUL-path and stop errors, and throw the error
 * of an errno value.
 */
#include "io_error.h"

#include <errno.h>

namespace vumo::archive {

// Each name is spelled like its enumerator. The return after the switch covers a value outside the
// enumerators, such as one cast from an integer.
const char* ioKindName(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound:
      return "NotFound";
    case IoKind::PermissionDenied:
      return "PermissionDenied";
    case IoKind::ConnectionRefused:
      return "ConnectionRefused";
    case IoKind::ConnectionReset:
      return "ConnectionReset";
    case IoKind::HostUnreachable:
      return "HostUnreachable";
    case IoKind::NetworkUnreachable:
      return "NetworkUnreachable";
    case IoKind::ConnectionAborted:
      return "ConnectionAborted";
    case IoKind::NotConnected:
      return "NotConnected";
    case IoKind::AddrInUse:
      return "AddrInUse";
    case IoKind::AddrNotAvailable:
      return "AddrNotAvailable";
    case IoKind::NetworkDown:
      return "NetworkDown";
    case IoKind::BrokenPipe:
      return "BrokenPipe";
    case IoKind::AlreadyExists:
      return "AlreadyExists";
    case IoKind::WouldBlock:
      return "WouldBlock";
    case IoKind::NotADirectory:
      return "NotADirectory";
    case IoKind::IsADirectory:
      return "IsADirectory";
    case IoKind::DirectoryNotEmpty:
      return "DirectoryNotEmpty";
    case IoKind::ReadOnlyFilesystem:
      return "ReadOnlyFilesystem";
    case IoKind::FilesystemLoop:
      return "FilesystemLoop";
    case IoKind::StaleNetworkFileHandle:
      return "StaleNetworkFileHandle";
    case IoKind::InvalidInput:
      return "InvalidInput";
    case IoKind::InvalidData:
      return "InvalidData";
    case IoKind::TimedOut:
      return "TimedOut";
    case IoKind::WriteZero:
      return "WriteZero";
    case IoKind::StorageFull:
      return "StorageFull";
    case IoKind::NotSeekable:
      return "NotSeekable";
    case IoKind::QuotaExceeded:
      return "QuotaExceeded";
    case IoKind::FileTooLarge:
      return "FileTooLarge";
    case IoKind::ResourceBusy:
      return "ResourceBusy";
    case IoKind::ExecutableFileBusy:
      return "ExecutableFileBusy";
    case IoKind::Deadlock:
      return "Deadlock";
    case IoKind::CrossesDevices:
      return "CrossesDevices";
    case IoKind::TooManyLinks:
      return "TooManyLinks";
    case IoKind::InvalidFilename:
      return "InvalidFilename";
    case IoKind::ArgumentListTooLong:
      return "ArgumentListTooLong";
    case IoKind::Interrupted:
      return "Interrupted";
    case IoKind::Unsupported:
      return "Unsupported";
    case IoKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoKind::OutOfMemory:
      return "OutOfMemory";
    case IoKind::InProgress:
      return "InProgress";
    case IoKind::Other:
      return "Other";
    case IoKind::Uncategorized:
      return "Uncategorized";
  }
  return "Uncategorized";
}

IoKind kindForErrno(int errnum) {
  // By name, not number: the numbers differ between systems.
  switch (errnum) {
    // Several numbers share one kind: EPERM and EACCES both give PermissionDenied, and ENOSYS and
    // EOPNOTSUPP both give Unsupported.
    case EPERM:
    case EACCES:
      return IoKind::PermissionDenied;
    case ENOENT:
      return IoKind::NotFound;
    case EINTR:
      return IoKind::Interrupted;
    case E2BIG:
      return IoKind::ArgumentListTooLong;
    case EDEADLK:
      return IoKind::Deadlock;
    case ENOMEM:
      return IoKind::OutOfMemory;
    case EBUSY:
      return IoKind::ResourceBusy;
    case EEXIST:
      return IoKind::AlreadyExists;
    case EXDEV:
      return IoKind::CrossesDevices;
    case ENOTDIR:
      return IoKind::NotADirectory;
    case EISDIR:
      return IoKind::IsADirectory;
    case EINVAL:
      return IoKind::InvalidInput;
    case ETXTBSY:
      return IoKind::ExecutableFileBusy;
    case EFBIG:
      return IoKind::FileTooLarge;
    case ENOSPC:
      return IoKind::StorageFull;
    case ESPIPE:
      return IoKind::NotSeekable;
    case EROFS:
      return IoKind::ReadOnlyFilesystem;
    case EMLINK:
      return IoKind::TooManyLinks;
    case EPIPE:
      return IoKind::BrokenPipe;
    case EAGAIN:
      return IoKind::WouldBlock;
    case EINPROGRESS:
      return IoKind::InProgress;
    case EADDRINUSE:
      return IoKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoKind::AddrNotAvailable;
    case ENETDOWN:
      return IoKind::NetworkDown;
    case ENETUNREACH:
      return IoKind::NetworkUnreachable;
    case ECONNABORTED:
      return IoKind::ConnectionAborted;
    case ECONNRESET:
      return IoKind::ConnectionReset;
    case ENOTCONN:
      return IoKind::NotConnected;
    case ETIMEDOUT:
      return IoKind::TimedOut;
    case ECONNREFUSED:
      return IoKind::ConnectionRefused;
    case ELOOP:
      return IoKind::FilesystemLoop;
    case ENAMETOOLONG:
      return IoKind::InvalidFilename;
    case EHOSTUNREACH:
      return IoKind::HostUnreachable;
    case ENOTEMPTY:
      return IoKind::DirectoryNotEmpty;
    case EDQUOT:
      return IoKind::QuotaExceeded;
    case ESTALE:
      return IoKind::StaleNetworkFileHandle;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoKind::Unsupported;
    // Numbers not listed, such as EIO, fall to Uncategorized.
    default:
      return IoKind::Uncategorized;
  }
}

// Private: errors are made only through os, plain and wrap, which fix which fields are set.
IoError::IoError(IoKind kind, std::optional<int> errnum, std::string message,
                 std::shared_ptr<const IoError> cause)
    : kind_(kind), errno_(errnum), message_(std::move(message)), cause_(std::move(cause)) {}

// An OS error has the number and an empty message, so what() falls back to the kind's name; for
// example, ENOENT shows "NotFound".
IoError IoError::os(int errnum) { return IoError(kindForErrno(errnum), errnum, {}, nullptr); }

IoError IoError::plain(IoKind kind, std::string message) {
  return IoError(kind, std::nullopt, std::move(message), nullptr);
}

IoError IoError::wrap(std::string message, const IoError& cause) {
  return wrap(cause.kind(), std::move(message), cause);
}

IoError IoError::wrap(IoKind kind, std::string message, const IoError& cause) {
  // The cause is copied into a new shared object, so the wrapper stays valid after the original is
  // gone.
  return IoError(kind, std::nullopt, std::move(message), std::make_shared<const IoError>(cause));
}

// The returned pointer is into message_, or a static name, and stays valid while this error lives.
const char* IoError::what() const noexcept {
  return message_.empty() ? ioKindName(kind_) : message_.c_str();
}

// Descends while the current error has a cause and no error number, so it stops at the first OS
// error or at the end of the chain. For example, wrap("open", wrap("extract", os(ENOENT))) takes
// two steps and yields NotFound with ENOENT. A wrapper given its own kind over a plain error
// yields the plain error's kind, not the wrapper's.
IoError::Innermost IoError::innermost() const {
  const IoError* current = this;
  while (current->cause_ && !current->errno_) current = current->cause_.get();
  return {current->kind_, current->errno_};
}

IoError stoppedError() {
  return IoError::plain(IoKind::Interrupted,
                        "the extraction was stopped: the environment that asked for it is ending");
}

IoError nulInPathError() {
  return IoError::plain(IoKind::InvalidInput, "path contains a NUL byte");
}

// A std::string can hold embedded NULs, which c_str() would silently cut at.
bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// errno is read at the call, so this must come before anything that could change it.
void throwErrno() { throwErrno(errno); }

void throwErrno(int errnum) { throw IoError::os(errnum); }

}  // namespace vumo::archive
