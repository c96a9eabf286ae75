// The installer's texts in the user's language: one of the installer bundle's localisations is
// chosen at start-up and every text is looked up in its "Localizable" strings table, falling
// back to English (and logging the gap) when a key is missing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vumo/installer/installer_error.h"
#include "vumo/installer/installer_text.h"

namespace vumo::installer {

// Receives one finished log line; the default writes it to the system log.
using LocalizerLog = std::function<void(const std::string& line)>;

// The localisation to use: the platform's best match for the preferred languages among the
// available ones other than "Base"; "en" when none are left; "en" or else the first one when
// nothing matches.
std::string resolveInstallerLocalization(const std::vector<std::string>& availableLocalizations,
                                         const std::vector<std::string>& preferredLanguages);

// An immutable value; usable from any thread.
class InstallerLocalizer {
 public:
  // `bundlePath` defaults to the main bundle, `preferredLanguages` to the user's.
  InstallerLocalizer();
  InstallerLocalizer(const std::string& bundlePath,
                     const std::vector<std::string>& preferredLanguages, LocalizerLog log = {});

  // Built once, on first use, with the defaults.
  static const InstallerLocalizer& shared();

  const std::string& localizationIdentifier() const { return localizationIdentifier_; }

  std::string string(InstallerText text) const;
  // The text used as a format: "%@" (or "%1$@", "%2$@" ...) takes the next (or the numbered)
  // argument, "%%" is a percent sign; the arguments are inserted as they are.
  std::string format(InstallerText text, const std::vector<std::string>& arguments) const;

 private:
  std::string localizationIdentifier_;
  std::string localizedBundle_;
  LocalizerLog log_;
};

// The user message for an install error: one of the five error texts.
std::string localizedInstallerErrorDescription(
    const Error& error, const InstallerLocalizer& localizer = InstallerLocalizer::shared());

}  // namespace vumo::installer
