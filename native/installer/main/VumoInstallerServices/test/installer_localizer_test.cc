/*
 * Tests the installer's texts and their localization. It covers the key table with its English
 * fallbacks and the Localizable.strings tables shipped in the installer bundle. It also covers
 * choosing a localization from the bundle's and the preferred languages, lookups that fall back to
 * English and log, format placeholders, and mapping errors to user-facing descriptions.
 * LocalizerTest builds a throwaway app bundle in a temporary directory and collects the
 * localizer's log lines.
 */
#include "vumo/installer/installer_localizer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "temp_dir.h"
#include "vumo/platform/strings_table.h"

namespace vumo::installer {
namespace {

namespace fs = std::filesystem;
using platform::ErrorRecord;
using platform::makeError;
using Langs = std::vector<std::string>;

// Position i must hold underlying value i, and every key must round-trip through
// installerTextFromRawValue.
TEST(InstallerText, KeysAndEnglishTexts) {
  const auto& all = allInstallerTexts();
  ASSERT_EQ(all.size(), 17u);
  EXPECT_EQ(all.front(), InstallerText::windowTitle);
  EXPECT_EQ(all.back(), InstallerText::errorGeneric);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(all[i]), i);
    EXPECT_EQ(installerTextFromRawValue(rawValue(all[i])), all[i]);
    // Every key begins with the 10 characters "installer.".
    EXPECT_EQ(rawValue(all[i]).substr(0, 10), "installer.");
  }
  EXPECT_EQ(rawValue(InstallerText::alertRunningTitle), "installer.alert.running.title");
  // The ellipsis is compared as its UTF-8 bytes E2 80 A6.
  EXPECT_EQ(englishFallback(InstallerText::statusInstalling), "Installing Vumo\xE2\x80\xA6");
  EXPECT_EQ(englishFallback(InstallerText::statusInstallFailed), "Installation failed: %@");
  EXPECT_EQ(englishFallback(InstallerText::errorGeneric),
            "The installation couldn't be completed. Please try again.");
  // Lookup is exact: a different case, a trailing space and the empty key all fail.
  EXPECT_FALSE(installerTextFromRawValue("installer.window.Title"));
  EXPECT_FALSE(installerTextFromRawValue("installer.window.title "));
  EXPECT_FALSE(installerTextFromRawValue(""));
}

// The tables the installer bundle ships: every key, the one placeholder kept, English equal to
// the built-in texts.
TEST(InstallerText, ShippedTablesCarryEveryKey) {
  // Needs VUMO_SOURCE_DIR set to the source tree; without it the test fails rather than skips.
  const char* source = std::getenv("VUMO_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  fs::path resources = fs::path(source) / "native/installer/main/VumoInstaller/Resources";
  size_t tables = 0;
  for (const auto& entry : fs::directory_iterator(resources)) {
    if (entry.path().extension() != ".lproj") continue;
    ++tables;
    std::ifstream in(entry.path() / "Localizable.strings", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    auto table = platform::parseStringsTable(bytes, &error);
    ASSERT_TRUE(table) << entry.path() << ": " << error;
    // With all 17 keys found below, a size of exactly 17 also rules out extra keys.
    EXPECT_EQ(table->size(), 17u) << entry.path();
    for (InstallerText text : allInstallerTexts()) {
      auto it = table->find(std::string(rawValue(text)));
      ASSERT_NE(it, table->end()) << entry.path() << " " << rawValue(text);
      // A value equal to its key counts as untranslated, the same case the localizer treats as
      // missing.
      EXPECT_NE(it->second, rawValue(text));
      size_t placeholders = 0;
      // Counts "%@" by searching again from one past each hit; only statusInstallFailed may carry
      // one, and only once.
      for (size_t p = it->second.find("%@"); p != std::string::npos;
           p = it->second.find("%@", p + 1)) {
        ++placeholders;
      }
      EXPECT_EQ(placeholders, text == InstallerText::statusInstallFailed ? 1u : 0u)
          << entry.path() << " " << rawValue(text);
      // The en table must match the built-in fallbacks exactly.
      if (entry.path().stem() == "en") {
        EXPECT_EQ(it->second, englishFallback(text));
      }
    }
  }
  EXPECT_GE(tables, 1u);
  EXPECT_TRUE(fs::exists(resources / "en.lproj/Localizable.strings"));
}

TEST(InstallerLocalizer, ResolvesTheLocalization) {
  struct Case {
    Langs available, preferred;
    std::string expected;
  };
  // "Base" is never chosen, and no localizations at all give "en"; "de-CH" narrows to "de" and
  // "zh-Hans-CN" to "zh-Hans".
  const Case cases[] = {
      {{"Base"}, {"de"}, "en"},
      {{}, {"de"}, "en"},
      {{"Base", "de", "en"}, {"de-CH", "en"}, "de"},
      {{"de", "en", "fr"}, {"ja"}, "en"},  // nothing matches: English
      {{"fr", "de"}, {"ja"}, "fr"},        // nor English: the first in bundle order
      {{"fr", "de"}, {}, "fr"},            // an empty preference list
      {{"Base", "en", "zh-Hans"}, {"zh-Hans-CN"}, "zh-Hans"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveInstallerLocalization(c.available, c.preferred), c.expected);
  }
}

class LocalizerTest : public ::testing::Test {
 protected:
  // Contents/Resources is created even for tests that add no table.
  void SetUp() override {
    bundle = temp / "Installer.app";
    fs::create_directories(resources());
  }
  std::string resources() const { return bundle + "/Contents/Resources"; }
  void table(const std::string& lproj, const std::string& text) {
    fs::create_directories(resources() + "/" + lproj);
    std::ofstream(resources() + "/" + lproj + "/Localizable.strings", std::ios::binary) << text;
  }
  // The log callback appends to logged so tests can assert on missing-key messages.
  InstallerLocalizer localizer(const Langs& preferred) {
    return InstallerLocalizer(bundle, preferred,
                              [this](const std::string& line) { logged.push_back(line); });
  }

  vumo::testing::TempDir temp;
  std::string bundle;
  std::vector<std::string> logged;
};

TEST_F(LocalizerTest, LooksUpTheChosenTableAndFallsBackToEnglish) {
  table("en.lproj", "\"installer.action.retry\" = \"Retry\";");
  // The German table holds one translation, one key mapped to itself and a format with "%@" and
  // "%%".
  table("de.lproj",
        "\"installer.action.retry\" = \"Wiederholen\";\n"
        "\"installer.action.cancel\" = \"installer.action.cancel\";\n"
        "\"installer.status.installFailed\" = \"Installation fehlgeschlagen: %@ (%%)\";");
  // "de-DE" narrows to the "de" folder.
  auto german = localizer({"de-DE"});
  EXPECT_EQ(german.localizationIdentifier(), "de");
  EXPECT_EQ(german.string(InstallerText::actionRetry), "Wiederholen");
  EXPECT_TRUE(logged.empty());
  // The argument is inserted verbatim, its own "%" and "%@" untouched, while the template's "%%"
  // becomes "%".
  EXPECT_EQ(german.format(InstallerText::statusInstallFailed, {"100% kaputt %@"}),
            "Installation fehlgeschlagen: 100% kaputt %@ (%)");

  // A key missing, or mapped to itself: English, one log line per lookup.
  EXPECT_EQ(german.string(InstallerText::windowTitle), "Vumo Installer");
  EXPECT_EQ(german.string(InstallerText::actionCancel), "Cancel");
  EXPECT_EQ(german.string(InstallerText::actionCancel), "Cancel");
  EXPECT_EQ(logged,
            (std::vector<std::string>{
                "[VumoInstaller] missing localization key=installer.window.title locale=de",
                "[VumoInstaller] missing localization key=installer.action.cancel locale=de",
                "[VumoInstaller] missing localization key=installer.action.cancel locale=de",
            }));
}

// "fr" has no folder and resolves to "en", but no en.lproj exists either, so the table at the
// Resources root is used.
TEST_F(LocalizerTest, WithoutAFolderForTheChoiceLookupsGoToTheBundle) {
  fs::create_directories(resources() + "/Base.lproj");
  std::ofstream(resources() + "/Localizable.strings") << "\"installer.action.retry\" = \"Again\";";
  auto chosen = localizer({"fr"});
  EXPECT_EQ(chosen.localizationIdentifier(), "en");
  EXPECT_EQ(chosen.string(InstallerText::actionRetry), "Again");
  EXPECT_EQ(chosen.string(InstallerText::errorGeneric),
            englishFallback(InstallerText::errorGeneric));
  // Only the errorGeneric lookup missed, so exactly one line is logged.
  EXPECT_EQ(logged.size(), 1u);
}

TEST_F(LocalizerTest, FormatsPositionalAndMissingArguments) {
  // "%2$@" and "%1$@" pick by position, and a plain "%@" takes the first argument; "%d" and a lone
  // "%" stay as written.
  table("en.lproj", "\"installer.status.installFailed\" = \"%2$@ / %1$@ / %@ / %d / %\";");
  auto english = localizer({"en"});
  EXPECT_EQ(english.format(InstallerText::statusInstallFailed, {"a", "b"}), "b / a / a / %d / %");
  // With no arguments, every placeholder becomes an empty string.
  EXPECT_EQ(english.format(InstallerText::statusInstallFailed, {}), " /  /  / %d / %");
}

TEST_F(LocalizerTest, ErrorDescriptions) {
  // An empty English table, so every description below comes from the English fallbacks.
  table("en.lproj", "");
  auto english = localizer({"en"});
  auto describe = [&](const Error& error) {
    return localizedInstallerErrorDescription(error, english);
  };
  auto text = [](InstallerText t) { return std::string(englishFallback(t)); };
  auto eacces = platform::posixError(EACCES);
  // Builds an error record whose userInfo holds an underlying error only when one is given.
  auto withUnder = [](std::string domain, int64_t code, ErrorRef under) {
    UserInfo info;
    if (under) info[platform::kUnderlyingErrorKey] = under;
    return makeError(std::move(domain), code, std::move(info));
  };

  // Installer codes with their own texts map to them directly.
  EXPECT_EQ(describe(Error(makeInstallerError(InstallerErrorCode::payloadVersionMissing))),
            text(InstallerText::errorPayloadVersionMissing));
  EXPECT_EQ(describe(Error(makeInstallerError(InstallerErrorCode::activationAndRollbackFailed))),
            text(InstallerText::errorRollbackFailed));
  // Staged around code 2: the stage is looked through, and the code wins over a permission
  // error beneath it.
  EXPECT_EQ(describe(Error(InstallerStagedError(
                InstallerFailureStage::processCleanup,
                Error(makeInstallerError(InstallerErrorCode::backgroundProcessesRunning,
                                         {{platform::kUnderlyingErrorKey, eacces}}))))),
            text(InstallerText::errorBackgroundProcesses));
  // Permission errors anywhere in the chain.
  EXPECT_EQ(describe(Error(withUnder(platform::kCocoaErrorDomain, 642, eacces))),
            text(InstallerText::errorPermissionDenied));
  EXPECT_EQ(describe(Error(withUnder(platform::kCocoaErrorDomain, 513, nullptr))),
            text(InstallerText::errorPermissionDenied));
  EXPECT_EQ(
      describe(Error(InstallerStagedError(
          InstallerFailureStage::copy,
          Error(withUnder("Other", 1, withUnder(platform::kCocoaErrorDomain, 257, nullptr)))))),
      text(InstallerText::errorPermissionDenied));
  EXPECT_EQ(describe(Error(withUnder(platform::kPosixErrorDomain, EPERM, nullptr))),
            text(InstallerText::errorPermissionDenied));
  // Unknown installer code, other errors, and a doubly staged error: generic.
  EXPECT_EQ(describe(Error(withUnder(installerErrorDomain, 3, nullptr))),
            text(InstallerText::errorGeneric));
  EXPECT_EQ(describe(Error(withUnder(platform::kPosixErrorDomain, ENOSPC, nullptr))),
            text(InstallerText::errorGeneric));
  EXPECT_EQ(describe(Error(InstallerStagedError(
                InstallerFailureStage::copy,
                Error(InstallerStagedError(
                    InstallerFailureStage::copy,
                    Error(makeInstallerError(InstallerErrorCode::payloadVersionMissing))))))),
            text(InstallerText::errorGeneric));

  // A chain that comes back to a record already visited ends without a permission error. (The
  // loop is closed after the error is built: its description would follow it.)
  auto first = std::make_shared<ErrorRecord>(ErrorRecord{platform::kCocoaErrorDomain, 642, {}});
  auto second = std::make_shared<ErrorRecord>(ErrorRecord{platform::kCocoaErrorDomain, 4, {}});
  Error looped{ErrorRef(first)};
  first->userInfo[platform::kUnderlyingErrorKey] = ErrorRef(second);
  second->userInfo[platform::kUnderlyingErrorKey] = ErrorRef(first);
  // Here 642 alone does not count as a permission error; the walk 642, 4, 642 stops at the revisit
  // and finds nothing.
  EXPECT_EQ(describe(looped), text(InstallerText::errorGeneric));
  second->userInfo.clear();  // breaks the cycle so the records are freed
}

}  // namespace
}  // namespace vumo::installer
