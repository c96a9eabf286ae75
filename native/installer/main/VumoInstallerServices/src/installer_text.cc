/*
 * Maps each InstallerText enumerator to its localization key and built-in English text through one
 * table indexed by the enumerator's underlying value. kAll lists the enumerators in that same
 * order, and the static_assert ties the two lengths together. rawValue and englishFallback index
 * the table directly, while installerTextFromRawValue walks kAll to reverse the mapping. The rows
 * of kEntries must therefore follow the enumeration's values exactly.
 */
#include "vumo/installer/installer_text.h"

namespace vumo::installer {
namespace {

// One row: the key looked up in Localizable.strings tables and the English text that
// englishFallback returns for it.
struct Entry {
  std::string_view key;
  std::string_view english;
};

// Indexed by the enumeration; "\u2026" is the ellipsis character, apostrophes are ASCII.
constexpr Entry kEntries[] = {
    {"installer.window.title", "Vumo Installer"},
    {"installer.status.installing", "Installing Vumo\u2026"},
    {"installer.status.alreadyInstalling", "Vumo is already being installed. Please wait\u2026"},
    {"installer.status.cancelledRunning", "Installation cancelled: Vumo is still running."},
    {"installer.status.installedOpening", "Vumo has been installed. Opening\u2026"},
    {"installer.status.installedOpenManually",
     "Vumo has been installed. Open it manually from the Applications folder."},
    {"installer.status.installFailed", "Installation failed: %@"},
    {"installer.status.quitRequired", "Quit Vumo to continue installation."},
    {"installer.alert.running.title", "Vumo Is Running"},
    {"installer.alert.running.message", "Quit Vumo, then continue the installation."},
    {"installer.action.retry", "Retry"},
    {"installer.action.cancel", "Cancel"},
    {"installer.error.payloadVersionMissing",
     "The installer package is missing Vumo version information."},
    {"installer.error.backgroundProcesses",
     "Vumo still has background processes running. Installation was stopped to protect the "
     "existing app. Try again later, or restart your Mac and reinstall."},
    {"installer.error.permissionDenied",
     "Vumo couldn't be installed in the Applications folder. Check that you have permission and "
     "try again."},
    {"installer.error.rollbackFailed",
     "The new version couldn't be activated, and the previous version couldn't be restored. Do "
     "not continue reinstalling."},
    {"installer.error.generic", "The installation couldn't be completed. Please try again."},
};

// Every enumerator in declaration order, so position i holds the enumerator whose underlying value
// is i and iterating visits kEntries row by row.
constexpr std::array<InstallerText, 17> kAll = {
    InstallerText::windowTitle,
    InstallerText::statusInstalling,
    InstallerText::statusAlreadyInstalling,
    InstallerText::statusCancelledRunning,
    InstallerText::statusInstalledOpening,
    InstallerText::statusInstalledOpenManually,
    InstallerText::statusInstallFailed,
    InstallerText::statusQuitRequired,
    InstallerText::alertRunningTitle,
    InstallerText::alertRunningMessage,
    InstallerText::actionRetry,
    InstallerText::actionCancel,
    InstallerText::errorPayloadVersionMissing,
    InstallerText::errorBackgroundProcesses,
    InstallerText::errorPermissionDenied,
    InstallerText::errorRollbackFailed,
    InstallerText::errorGeneric,
};

// Adding an enumerator without a row, or a row without an enumerator, fails to compile here; two
// rows swapped in order are not caught.
static_assert(std::size(kEntries) == kAll.size());

}  // namespace

// Hands out the static array by reference, so callers can iterate every text without copying.
const std::array<InstallerText, 17>& allInstallerTexts() { return kAll; }

// Indexes the table by the underlying value, e.g. alertRunningTitle at position 8 gives
// "installer.alert.running.title".
std::string_view rawValue(InstallerText text) { return kEntries[static_cast<size_t>(text)].key; }

// Linear search over the 17 keys with exact, case-sensitive comparison, so
// "installer.window.Title", a trailing space or an empty key give nullopt; the keys are distinct,
// so at most one matches.
std::optional<InstallerText> installerTextFromRawValue(std::string_view key) {
  for (InstallerText text : kAll) {
    if (rawValue(text) == key) return text;
  }
  return std::nullopt;
}

// Same indexing as rawValue; the literals are UTF-8, so the ellipsis is the bytes E2 80 A6, and
// the "%@" in the failure status is left for the caller to fill.
std::string_view englishFallback(InstallerText text) {
  return kEntries[static_cast<size_t>(text)].english;
}

}  // namespace vumo::installer
