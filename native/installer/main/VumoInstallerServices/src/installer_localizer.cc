/*
 * Picks one of the bundle's localisations at construction and keeps its .lproj folder (or the
 * bundle itself) together with a log sink. string() asks the platform for the key in the
 * Localizable table and treats getting the key itself back as a missing entry, which it logs
 * before using English. format() expands %@, %n$@ and %% over that result, and
 * localizedInstallerErrorDescription maps an error to one of five texts.
 */
#include "vumo/installer/installer_localizer.h"

#include <algorithm>
#include <set>

#include "vumo/platform/bundle_info.h"
#include "vumo/platform/localization.h"
#include "vumo/platform/system_log.h"

namespace vumo::installer {
namespace {

constexpr const char* kTable = "Localizable";

void systemLog(const std::string& line) { platform::writeSystemLog(line); }

// Whether the record or an error under it says the file system refused access.
bool containsFilePermissionError(const ErrorRecord* record) {
  // Stops on a cycle in the underlying chain with false instead of looping.
  std::set<const ErrorRecord*> visited;
  while (record) {
    if (!visited.insert(record).second) return false;
    if (record->domain == platform::kCocoaErrorDomain &&
        (record->code == platform::kFileReadNoPermissionError ||
         record->code == platform::kFileWriteNoPermissionError)) {
      return true;
    }
    if (record->domain == platform::kPosixErrorDomain &&
        (record->code == 13 || record->code == 1)) {
      return true;
    }
    // Walks down to the underlying error, one level per turn.
    record = record->underlying().get();
  }
  return false;
}

}  // namespace

std::string resolveInstallerLocalization(const std::vector<std::string>& availableLocalizations,
                                         const std::vector<std::string>& preferredLanguages) {
  std::vector<std::string> candidates;
  for (const auto& name : availableLocalizations) {
    if (name != "Base") candidates.push_back(name);
  }
  // Only "Base", or nothing at all, gives "en".
  if (candidates.empty()) return "en";
  auto preferred = platform::preferredLocalizations(candidates, preferredLanguages);
  if (!preferred.empty()) return preferred.front();
  // With no match, "en" wins if present, otherwise the first candidate in the order given. For
  // example, {fr, de} with preferred {ja} gives "fr".
  if (std::find(candidates.begin(), candidates.end(), "en") != candidates.end()) return "en";
  return candidates.front();
}

InstallerLocalizer::InstallerLocalizer()
    : InstallerLocalizer(platform::mainBundlePath(), platform::preferredLanguages()) {}

InstallerLocalizer::InstallerLocalizer(const std::string& bundlePath,
                                       const std::vector<std::string>& preferredLanguages,
                                       LocalizerLog log)
    : log_(log ? std::move(log) : LocalizerLog(systemLog)) {
  localizationIdentifier_ =
      resolveInstallerLocalization(platform::bundleLocalizations(bundlePath), preferredLanguages);
  auto folder = platform::bundlePathForResource(bundlePath, localizationIdentifier_, "lproj");
  // The folder is used only when it exists and opens; otherwise lookups go to the bundle path.
  localizedBundle_ = folder && platform::canOpenBundle(*folder) ? *folder : bundlePath;
}

const InstallerLocalizer& InstallerLocalizer::shared() {
  // Created once, thread-safely as a function-local static, and never deleted, so the reference
  // stays valid during shutdown.
  static const InstallerLocalizer* localizer = new InstallerLocalizer();
  return *localizer;
}

std::string InstallerLocalizer::string(InstallerText text) const {
  std::string key(rawValue(text));
  std::string found = platform::bundleLocalizedString(localizedBundle_, key, kTable);
  // Getting the key back means "not found", so a translation identical to its key would also fall
  // back to English.
  if (found != key) return found;
  log_("[VumoInstaller] missing localization key=" + key + " locale=" + localizationIdentifier_);
  return std::string(englishFallback(text));
}

std::string InstallerLocalizer::format(InstallerText text,
                                       const std::vector<std::string>& arguments) const {
  const std::string pattern = string(text);
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // A '%' at the very end is copied as written.
    if (pattern[i] != '%' || i + 1 >= pattern.size()) {
      out += pattern[i];
      continue;
    }
    if (pattern[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (pattern[i + 1] == '@') {
      // Surplus %@ insert nothing but still advance. For example, "%@ and %@" with {"A"} gives "A
      // and ".
      if (next < arguments.size()) out += arguments[next];
      ++next;
      ++i;
      continue;
    }
    // "%<n>$@": the n-th argument, counting from 1.
    size_t j = i + 1;
    size_t index = 0;
    // Stops reading digits once the index reaches 1000, so it cannot overflow.
    while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && index < 1000) {
      index = index * 10 + static_cast<size_t>(pattern[j] - '0');
      ++j;
    }
    // An out-of-range index inserts nothing but still consumes the specifier. Positional arguments
    // leave `next` unchanged.
    if (index > 0 && j + 1 < pattern.size() && pattern[j] == '$' && pattern[j + 1] == '@') {
      if (index <= arguments.size()) out += arguments[index - 1];
      i = j + 1;
      continue;
    }
    // For example, "%d" stays "%d". "%0$@" keeps the '%' and then copies "0$@" as text.
    out += pattern[i];  // not a specifier this formatter knows: kept as written
  }
  return out;
}

std::string localizedInstallerErrorDescription(const Error& error,
                                               const InstallerLocalizer& localizer) {
  // Unwrapped first, so installer codes inside a staged wrapper still pick their text.
  Error unwrapped = unwrapInstallerStagedError(error);
  const ErrorRecord* record = unwrapped.record().get();
  InstallerText text = InstallerText::errorGeneric;
  std::optional<InstallerErrorCode> code;
  if (record && record->domain == installerErrorDomain) {
    code = installerErrorCodeFromRawValue(record->code);
  }
  if (code == InstallerErrorCode::payloadVersionMissing) {
    text = InstallerText::errorPayloadVersionMissing;
  } else if (code == InstallerErrorCode::backgroundProcessesRunning) {
    text = InstallerText::errorBackgroundProcesses;
  } else if (code == InstallerErrorCode::activationAndRollbackFailed) {
    text = InstallerText::errorRollbackFailed;
  } else if (containsFilePermissionError(record)) {
    text = InstallerText::errorPermissionDenied;
  }
  return localizer.string(text);
}

}  // namespace vumo::installer
