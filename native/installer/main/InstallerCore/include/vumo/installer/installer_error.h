// The installer's error model: its own error domain and codes, the install stages with which
// failures are tagged, and the error value the engine throws (an error record, or a staged
// wrapper around another error).
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vumo/platform/error_record.h"

namespace vumo::installer {

using platform::ErrorRecord;
using platform::ErrorRef;
using platform::UserInfo;

inline constexpr const char* installerErrorDomain = "VumoInstaller";

enum class InstallerErrorCode : int64_t {
  payloadVersionMissing = 1,
  backgroundProcessesRunning = 2,
  activationAndRollbackFailed = 4,
};

// The case for 1, 2 or 4; nothing for any other value.
std::optional<InstallerErrorCode> installerErrorCodeFromRawValue(int64_t raw);
constexpr int64_t rawValue(InstallerErrorCode code) { return static_cast<int64_t>(code); }

enum class InstallerFailureStage { readPayload, processCleanup, copy, activate, unknown };

// Exactly the five raw strings, case-sensitive; nothing for any other string.
std::optional<InstallerFailureStage> installerFailureStageFromRawValue(std::string_view raw);
std::string_view rawValue(InstallerFailureStage stage);

class Error;

// Tags another error with the stage in which it arose; no domain, code or user information.
struct InstallerStagedError {
  InstallerFailureStage stage;
  std::shared_ptr<const Error> underlying;

  InstallerStagedError(InstallerFailureStage stage, Error underlying);
};

// Any error the engine raises or passes on: an error record (platform or installer domain) or a
// staged error. Thrown by value.
class Error : public std::exception {
 public:
  Error(ErrorRef record);
  Error(InstallerStagedError staged);

  // The record, or nullptr for a staged error.
  const ErrorRef& record() const { return record_; }
  // The staged wrapper, or nullptr for a record.
  const InstallerStagedError* staged() const { return staged_ ? &*staged_ : nullptr; }

  // The textual description: a record's full description; a staged error names its stage and
  // its underlying error.
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  ErrorRef record_;
  std::optional<InstallerStagedError> staged_;
  std::string description_;
};

// A record in installerErrorDomain.
ErrorRef makeInstallerError(InstallerErrorCode code, UserInfo userInfo = {});

// Removes exactly one level of staging.
Error unwrapInstallerStagedError(const Error& error);

}  // namespace vumo::installer
