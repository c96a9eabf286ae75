/*
 * Tests how a bundle's localisations are matched to preferred languages, and how preferred
 * languages come from the locale variables. It also checks how resources and strings are found in
 * a bundle laid out on disk. Tables that are no real files must read as missing without hanging.
 */
#include "vumo/platform/localization.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../../testing/bounded_child.h"
#include "../../testing/temp_dir.h"

namespace vumo::platform {
namespace {

namespace fs = std::filesystem;
using Langs = std::vector<std::string>;

TEST(Localization, PreferredLocalizationMatching) {
  struct Case {
    Langs available, preferences, expected;
  };
  // Matching goes by language, script and region. A region alone can pick a script (zh-TW gives
  // zh-Hant, zh-CN gives zh-Hans), and another region still matches (en-US takes en-GB). Names
  // such as German match their code, and no match or no available list gives an empty result.
  const Case cases[] = {
      {{"de", "en", "fr"}, {"fr-FR", "en"}, {"fr"}},
      {{"de", "en"}, {"it", "de-AT"}, {"de"}},
      {{"en", "zh-Hans", "zh-Hant"}, {"zh-Hant-TW"}, {"zh-Hant"}},
      {{"en", "zh-Hans", "zh-Hant"}, {"zh-TW"}, {"zh-Hant"}},
      {{"en", "zh-Hans", "zh-Hant"}, {"zh-CN"}, {"zh-Hans"}},
      {{"en", "zh-Hans"}, {"zh-Hant"}, {}},
      {{"en-GB", "de"}, {"en-US"}, {"en-GB"}},
      {{"English", "German"}, {"de-DE"}, {"German"}},
      {{"en", "de"}, {"ja"}, {}},
      {{}, {"en"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preferredLocalizations(c.available, c.preferences), c.expected) << c.preferences[0];
  }
}

TEST(Localization, PreferredLanguagesFromTheLocaleEnvironment) {
  const char* saved[4];
  const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  for (int i = 0; i < 4; ++i) saved[i] = std::getenv(names[i]);
  // Saves and clears all four variables first so the host's own locale cannot leak into the
  // results; they are restored at the end.
  for (auto name : names) unsetenv(name);

  setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(preferredLanguages(), (Langs{"de-DE"}));
  setenv("LANGUAGE", "fr_CA:en", 1);
  // LANGUAGE's colon-separated list comes first in its order, with underscores turned into
  // hyphens, followed by the entry from LANG.
  EXPECT_EQ(preferredLanguages(), (Langs{"fr-CA", "en", "de-DE"}));
  unsetenv("LANGUAGE");
  setenv("LANG", "C.UTF-8", 1);
  // The C locale reads as English.
  EXPECT_EQ(preferredLanguages(), (Langs{"en"}));

  for (int i = 0; i < 4; ++i) {
    if (saved[i]) {
      setenv(names[i], saved[i], 1);
    } else {
      unsetenv(names[i]);
    }
  }
}

TEST(Localization, BundleResourcesAndLookups) {
  vumo::testing::TempDir temp;
  fs::path root = temp.path();
  fs::path resources = root / "Setup.app/Contents/Resources";
  fs::create_directories(resources / "en.lproj");
  fs::create_directories(resources / "Base.lproj");
  fs::create_directories(resources / "de.lproj");
  std::ofstream(resources / "en.lproj/Localizable.strings") << "\"k\" = \"English\";";
  std::ofstream(resources / "Base.lproj/Localizable.strings") << "\"b\" = \"Base\";";
  std::ofstream(resources / "Localizable.strings") << "\"n\" = \"Plain\";";
  // A plain file named like a localisation folder is not listed as a localisation.
  std::ofstream(resources / "not-a-folder.lproj") << "";

  std::string bundle = (root / "Setup.app").string();
  EXPECT_EQ(bundleResourcePath(bundle), resources.string());
  EXPECT_EQ(bundleLocalizations(bundle), (Langs{"Base", "de", "en"}));
  auto en = bundlePathForResource(bundle, "en", "lproj");
  ASSERT_TRUE(en);
  EXPECT_TRUE(canOpenBundle(*en));
  EXPECT_FALSE(bundlePathForResource(bundle, "fr", "lproj"));

  // A localisation folder opened as a bundle keeps its resources in itself.
  EXPECT_EQ(bundleLocalizedString(*en, "k", "Localizable"), "English");
  EXPECT_EQ(bundleLocalizedString(*en, "missing", "Localizable"), "missing");
  // The bundle itself: its own table, then its Base localisation.
  EXPECT_EQ(bundleLocalizedString(bundle, "n", "Localizable"), "Plain");
  EXPECT_EQ(bundleLocalizedString(bundle, "b", "Localizable"), "Base");
  // A key that lives only in a localisation folder is not found from the bundle itself, so the key
  // comes back as the string.
  EXPECT_EQ(bundleLocalizedString(bundle, "k", "Localizable"), "k");
}

// A table that is no real file (a FIFO, a link to an endless device) reads as a missing one:
// the key stands for itself.
TEST(Localization, TablesThatAreNoRealFilesReadAsMissing) {
  vumo::testing::TempDir temp;
  fs::path resources = fs::path(temp.path()) / "Setup.app/Contents/Resources";
  fs::create_directories(resources / "en.lproj");
  ASSERT_EQ(::mkfifo((resources / "en.lproj/Localizable.strings").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (resources / "Localizable.strings").c_str()), 0);
  const std::string bundle = (fs::path(temp.path()) / "Setup.app").string();
  // Runs in a bounded child process, so a read that blocks on the FIFO or never ends on /dev/zero
  // fails the test instead of hanging it.
  int status = vumo::testing::runBounded([&] {
    return bundleLocalizedString(bundle + "/Contents/Resources/en.lproj", "k", "Localizable") ==
               "k" &&
           bundleLocalizedString(bundle, "n", "Localizable") == "n";
  });
  EXPECT_EQ(vumo::testing::describeExit(status), "exit 0");
}

}  // namespace
}  // namespace vumo::platform
