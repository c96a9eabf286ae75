// The one error type of an extraction. Every failure is an I/O error with a kind; the kind and
// the operating-system error number of the innermost I/O error are what JavaScript sees.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace vumo::archive {

enum class IoKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  Other,
  Uncategorized,
};

const char* ioKindName(IoKind kind);
// Kind of an error number; numbers without a kind of their own are Uncategorized.
IoKind kindForErrno(int errnum);

// One of: an OS error (errno, kind from the number), a plain error (kind and a fixed message)
// or a wrapping error (the kind of what it wraps, its own message, and the wrapped error as
// cause). Copies share the cause chain.
class IoError : public std::exception {
 public:
  static IoError os(int errnum);
  static IoError plain(IoKind kind, std::string message);
  // Wraps `cause` under a message that names the failing operation; keeps the cause's kind.
  static IoError wrap(std::string message, const IoError& cause);
  static IoError wrap(IoKind kind, std::string message, const IoError& cause);

  IoKind kind() const { return kind_; }
  // The error number when this is an OS error.
  std::optional<int> osCode() const { return errno_; }
  const IoError* cause() const { return cause_.get(); }
  // Plain and wrapping errors: their message; OS errors: empty (their display text is the
  // system's description, which the caller formats).
  const std::string& message() const { return message_; }
  const char* what() const noexcept override;

  // Kind and error number of the innermost I/O error, walking wrapping errors down to the first
  // OS or plain error.
  struct Innermost {
    IoKind kind;
    std::optional<int> osCode;
  };
  Innermost innermost() const;

 private:
  IoError(IoKind kind, std::optional<int> errnum, std::string message,
          std::shared_ptr<const IoError> cause);

  IoKind kind_;
  std::optional<int> errno_;
  std::string message_;
  std::shared_ptr<const IoError> cause_;
};

// A path holding a NUL byte: the system calls would act on the part before it, so such a path
// is refused (kind InvalidInput).
IoError nulInPathError();
bool holdsNul(const std::string& path);

// The extraction was asked to stop: the environment that asked for it is ending.
IoError stoppedError();
// Throws `stoppedError()` once `stop` (when given) is raised.
inline void stopIfAsked(const std::atomic<bool>* stop) {
  if (stop && stop->load(std::memory_order_relaxed)) throw stoppedError();
}

// Throws the OS error of the current errno.
[[noreturn]] void throwErrno();
[[noreturn]] void throwErrno(int errnum);

}  // namespace vumo::archive
