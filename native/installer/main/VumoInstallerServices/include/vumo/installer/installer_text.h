// Every text the installer shows, with its localisation key ("installer.<group>.<name>") and
// its built-in English text.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace vumo::installer {

enum class InstallerText {
  windowTitle,
  statusInstalling,
  statusAlreadyInstalling,
  statusCancelledRunning,
  statusInstalledOpening,
  statusInstalledOpenManually,
  statusInstallFailed,  // a format with one string argument, the error text
  statusQuitRequired,
  alertRunningTitle,
  alertRunningMessage,
  actionRetry,
  actionCancel,
  errorPayloadVersionMissing,
  errorBackgroundProcesses,
  errorPermissionDenied,
  errorRollbackFailed,
  errorGeneric,
};

// The 17 cases in declaration order.
const std::array<InstallerText, 17>& allInstallerTexts();

// The localisation key.
std::string_view rawValue(InstallerText text);
// The case whose key is exactly `key`; nothing for any other string.
std::optional<InstallerText> installerTextFromRawValue(std::string_view key);
std::string_view englishFallback(InstallerText text);

}  // namespace vumo::installer
