/*
 * Tests how InstallerIdentity is built from an info dictionary that is reached only through a
 * lookup callback. Each of five keys is asked once in a fixed order. Each string field is checked
 * on its own and falls back to the stable default when it is absent, malformed or of the wrong
 * type. A real Info.plist, read by platform::readBundleInfoDictionary, feeds the same callback.
 */
#include "vumo/installer/installer_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "test_support.h"

namespace vumo::installer {
namespace {

using Dict = std::map<std::string, PropertyValue>;

// Turns a map into the lookup callback; when asked is given, every requested key is recorded so
// the order and count of lookups can be checked.
InstallerIdentity fromDict(const Dict& dict, std::vector<std::string>* asked = nullptr) {
  return InstallerIdentity::fromInfoDictionary(
      [&](const std::string& key) -> std::optional<PropertyValue> {
        if (asked) asked->push_back(key);
        auto it = dict.find(key);
        if (it == dict.end()) return std::nullopt;
        return it->second;
      });
}

PropertyValue str(const std::string& s) { return PropertyValue{s}; }

TEST(InstallerIdentityTest, EmptyDictionaryGivesStableAndAsksEachKeyOnceInOrder) {
  std::vector<std::string> asked;
  // With nothing to read, every field keeps the stable default, shown in full below.
  EXPECT_EQ(fromDict({}, &asked), InstallerIdentity::stable());
  EXPECT_EQ(asked, (std::vector<std::string>{"VumoTargetAppName", "VumoTargetBundleIdentifier",
                                             "VumoInstallerLockPath", "VumoAttributionDirName",
                                             "VumoInstallerTelemetryEnabled"}));
  const auto& s = InstallerIdentity::stable();
  EXPECT_EQ(s.targetAppName, "Vumo.app");
  EXPECT_EQ(s.targetBundleIdentifier, "com.corvanta.vumolane");
  EXPECT_EQ(s.lockPath, "/tmp/vumo-dmg-installer.lock");
  EXPECT_EQ(s.attributionDirName, "Vumo");
  EXPECT_TRUE(s.telemetryEnabled);
}

struct FieldCase {
  const char* key;
  std::string value;
  bool taken;
};

TEST(InstallerIdentityTest, EachStringFieldIsValidatedOnItsOwn) {
  // The app name must end in exactly ".app", in lower case, after a name that is non-empty, has no
  // leading dot and no slash. A combining mark after the final p means the name no longer ends in
  // ".app". The lock path must be absolute, and the directory name must not start with a dot or
  // contain a slash, even one under a combining mark.
  const std::vector<FieldCase> cases = {
      {"VumoTargetAppName", "Other.app", true},
      {"VumoTargetAppName", "Other", false},
      {"VumoTargetAppName", "other.APP", false},
      {"VumoTargetAppName", ".app", false},
      {"VumoTargetAppName", ".Other.app", false},
      {"VumoTargetAppName", "Apps/Other.app", false},
      {"VumoTargetAppName", "", false},
      {"VumoTargetAppName", "Other.app\u0301", false},  // last character is p with an accent
      {"VumoTargetAppName", "\u00e9.app", true},
      {"VumoTargetBundleIdentifier", "x", true},
      {"VumoTargetBundleIdentifier", "", false},
      {"VumoInstallerLockPath", "/", true},
      {"VumoInstallerLockPath", "/var/tmp/a.lock", true},
      {"VumoInstallerLockPath", "tmp/a.lock", false},
      {"VumoInstallerLockPath", "~/a.lock", false},
      {"VumoAttributionDirName", "Other", true},
      {"VumoAttributionDirName", ".Other", false},
      {"VumoAttributionDirName", "a/b", false},
      {"VumoAttributionDirName", "", false},
      {"VumoAttributionDirName", "a/\u0301b", false},  // a slash under a combining mark
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // Every dictionary also holds a valid bundle identifier, so a rejected field falls back alone
    // while that identifier is still taken. When the case is about the identifier itself, its
    // value replaces the kept one.
    Dict dict = {{c.key, str(c.value)}, {"VumoTargetBundleIdentifier", str("com.example.kept")}};
    if (std::string(c.key) == "VumoTargetBundleIdentifier") dict[c.key] = str(c.value);
    InstallerIdentity id = fromDict(dict);
    InstallerIdentity expected = InstallerIdentity::stable();
    if (std::string(c.key) != "VumoTargetBundleIdentifier") {
      expected.targetBundleIdentifier = "com.example.kept";
    }
    if (c.taken) {
      std::string key = c.key;
      if (key == "VumoTargetAppName") expected.targetAppName = c.value;
      if (key == "VumoTargetBundleIdentifier") expected.targetBundleIdentifier = c.value;
      if (key == "VumoInstallerLockPath") expected.lockPath = c.value;
      if (key == "VumoAttributionDirName") expected.attributionDirName = c.value;
    }
    EXPECT_EQ(id, expected);
  }
}

TEST(InstallerIdentityTest, ValuesOfTheWrongTypeFallBack) {
  // An integer app name, a boolean lock path and the string "false" for telemetry are all ignored,
  // so the result is the stable identity.
  Dict dict = {{"VumoTargetAppName", PropertyValue{int64_t{5}}},
               {"VumoInstallerLockPath", PropertyValue{true}},
               {"VumoInstallerTelemetryEnabled", str("false")}};
  EXPECT_EQ(fromDict(dict), InstallerIdentity::stable());
  dict["VumoInstallerTelemetryEnabled"] = PropertyValue{false};
  EXPECT_FALSE(fromDict(dict).telemetryEnabled);
  dict["VumoInstallerTelemetryEnabled"] = PropertyValue{int64_t{0}};
  // Telemetry is honoured only as a boolean: integer 0 is not taken as false, so it stays on.
  EXPECT_TRUE(fromDict(dict).telemetryEnabled);
}

TEST(InstallerIdentityTest, ReadsABundleInfoPlist) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "X.app/Contents");
  // The integer lock path in this plist falls back to the default path, as checked below.
  std::ofstream(dir.path() / "X.app/Contents/Info.plist") << R"(<?xml version="1.0"?>
<plist version="1.0"><dict>
<key>VumoTargetAppName</key><string>Other.app</string>
<key>VumoInstallerTelemetryEnabled</key><false/>
<key>VumoInstallerLockPath</key><integer>3</integer>
</dict></plist>)";
  auto info = platform::readBundleInfoDictionary((dir.path() / "X.app").string());
  ASSERT_TRUE(info);
  InstallerIdentity id = InstallerIdentity::fromInfoDictionary(
      [&](const std::string& key) -> std::optional<PropertyValue> {
        auto it = info->find(key);
        if (it == info->end()) return std::nullopt;
        return it->second;
      });
  EXPECT_EQ(id.targetAppName, "Other.app");
  EXPECT_FALSE(id.telemetryEnabled);
  EXPECT_EQ(id.lockPath, "/tmp/vumo-dmg-installer.lock");
  // A bundle with no Info.plist gives no dictionary at all rather than an empty one.
  EXPECT_FALSE(platform::readBundleInfoDictionary((dir.path() / "missing.app").string()));
}

}  // namespace
}  // namespace vumo::installer
