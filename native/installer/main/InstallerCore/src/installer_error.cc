/*
 * Converts installer error codes and failure-stage names between raw values and enums, and builds
 * Error values that either wrap a platform error record or pair a failure stage with an underlying
 * Error. A staged error keeps its underlying Error behind a shared pointer to a const Error, and
 * unwrapInstallerStagedError peels off that one stage layer.
 */
#include "vumo/installer/installer_error.h"

namespace vumo::installer {

std::optional<InstallerErrorCode> installerErrorCodeFromRawValue(int64_t raw) {
  // Only the raw values 1, 2 and 4 map to a code; 0, 3 and any other value give nothing.
  switch (raw) {
    case 1:
    case 2:
    case 4:
      return static_cast<InstallerErrorCode>(raw);
    default:
      return std::nullopt;
  }
}

namespace {
// A stage's enum value is its index in this array, so the lookup below and rawValue both depend on
// this order.
constexpr std::string_view kStageNames[] = {"read_payload", "process_cleanup", "copy", "activate",
                                            "unknown"};
}  // namespace

std::optional<InstallerFailureStage> installerFailureStageFromRawValue(std::string_view raw) {
  for (size_t i = 0; i < std::size(kStageNames); ++i) {
    if (kStageNames[i] == raw) return static_cast<InstallerFailureStage>(i);
  }
  return std::nullopt;
}

std::string_view rawValue(InstallerFailureStage stage) {
  return kStageNames[static_cast<size_t>(stage)];
}

InstallerStagedError::InstallerStagedError(InstallerFailureStage stage, Error underlying)
    : stage(stage), underlying(std::make_shared<const Error>(std::move(underlying))) {}

Error::Error(ErrorRef record) : record_(std::move(record)) {
  // A null record still gets a description, "(null error)".
  description_ = record_ ? record_->description() : "(null error)";
}

Error::Error(InstallerStagedError staged) : staged_(std::move(staged)) {
  // For example, a stage of "copy" over an error described as "X" reads
  // "InstallerStagedError(stage: copy, underlying: X)".
  description_ = "InstallerStagedError(stage: " + std::string(rawValue(staged_->stage)) +
                 ", underlying: " + staged_->underlying->description() + ")";
}

ErrorRef makeInstallerError(InstallerErrorCode code, UserInfo userInfo) {
  return platform::makeError(installerErrorDomain, rawValue(code), std::move(userInfo));
}

Error unwrapInstallerStagedError(const Error& error) {
  // Only one layer is removed, so an error staged twice comes back still staged once.
  if (auto staged = error.staged()) return *staged->underlying;
  return error;
}

}  // namespace vumo::installer
