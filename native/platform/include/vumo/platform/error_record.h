// Error records as the platform's frameworks report them: a domain, a code and a user-information
// dictionary whose values are strings, numbers or other error records (the underlying error under
// NSUnderlyingErrorKey). Records are immutable once built and shared by pointer, so a chain of
// underlying errors can be walked by identity.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

namespace vumo::platform {

inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* kPosixErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kUnderlyingErrorKey = "NSUnderlyingError";
inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* kFilePathErrorKey = "NSFilePath";
inline constexpr const char* kSourceFilePathErrorKey = "NSSourceFilePathErrorKey";
inline constexpr const char* kDestinationFilePathErrorKey = "NSDestinationFilePath";
// The system call whose failure a file error reports, where the file manager knows it.
inline constexpr const char* kFailedCallErrorKey = "failed_call";

// Cocoa file-error codes used by the file manager.
enum CocoaFileError : int64_t {
  kFileNoSuchFileError = 4,
  kFileReadUnknownError = 256,
  kFileReadNoPermissionError = 257,
  kFileReadNoSuchFileError = 260,
  kFileWriteUnknownError = 512,
  kFileWriteNoPermissionError = 513,
  kFileWriteInvalidFileNameError = 514,
  kFileWriteFileExistsError = 516,
  kFileWriteOutOfSpaceError = 640,
  kFileWriteVolumeReadOnlyError = 642,
};

struct ErrorRecord;
using ErrorRef = std::shared_ptr<const ErrorRecord>;
using UserInfoValue = std::variant<std::string, int64_t, bool, ErrorRef>;
using UserInfo = std::map<std::string, UserInfoValue>;

struct ErrorRecord {
  std::string domain;
  int64_t code = 0;
  UserInfo userInfo;

  // The error under NSUnderlyingErrorKey, when that value is an error record.
  ErrorRef underlying() const;
  // The string under `key`, or nullptr.
  const std::string* stringValue(const std::string& key) const;

  // NSLocalizedDescription when present; otherwise the system's text for a POSIX code, a
  // file-operation text for the Cocoa file codes, or the generic "couldn't be completed" text.
  std::string localizedDescription() const;
  // The user-information dictionary in its default text form: {key = value; ...}.
  std::string userInfoDescription() const;
  // Full form naming domain, code, description and user information:
  // Error Domain=D Code=N "text" UserInfo={...}
  std::string description() const;
};

ErrorRef makeError(std::string domain, int64_t code, UserInfo userInfo = {});
// A POSIX-domain record for an errno value.
ErrorRef posixError(int errnoValue);
// A Cocoa-domain file error for a failed file operation with errno `errnoValue`, carrying the
// POSIX error as its underlying error and the path(s) involved.
enum class FileOperation { kRead, kWrite, kCopy, kMove, kRemove };
ErrorRef cocoaFileError(FileOperation operation, int errnoValue, const std::string& path,
                        const std::string& destination = {});

}  // namespace vumo::platform
