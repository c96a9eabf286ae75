/*
 * Tests three functions of the disk-image installer with literal inputs and no real mounts or
 * files. parseDownloadId pulls a 34-character lowercase hex id out of a downloaded file name.
 * selectInstallerDmg picks which mounted image the running setup app came from.
 * buildAttributionState composes the attribution JSON from an earlier record and this run's facts.
 */
#include "vumo/installer/disk_image.h"

#include <gtest/gtest.h>

namespace vumo::installer {
namespace {

const std::string kId = "0c0123456789abcdef0123456789abcdef";

TEST(ParseDownloadIdTest, Table) {
  struct Case {
    std::string name;
    std::optional<std::string> expected;
  };
  std::string upper = kId;
  // Changing one hex digit to uppercase is enough to reject the name, so the id match is case
  // sensitive even though the ".dmg" extension is not.
  upper[10] = 'A';
  const Case cases[] = {
      {"Vumo-1.2--downloadid-" + kId + ".dmg", kId},
      {"Vumo-1.2--downloadid-" + kId + " (1).dmg", kId},
      {"Vumo-1.2--downloadid-" + kId + ".DMG", kId},
      {"/Users/a/Downloads/Vumo--downloadid-" + kId + " (12).Dmg", kId},
      {kId + ".dmg", kId},
      {"x" + kId + ".dmg", kId},  // the marker is not required
      {"Vumo--downloadid-" + upper + ".dmg", std::nullopt},
      {"Vumo--downloadid-" + kId.substr(0, 33) + ".dmg", std::nullopt},
      {"Vumo--downloadid-0C" + kId.substr(2) + ".dmg", std::nullopt},
      {"Vumo--downloadid-" + kId + ".dmg.zip", std::nullopt},
      {"Vumo--downloadid-" + kId + " ().dmg", std::nullopt},
      {"Vumo--downloadid-" + kId + "(1).dmg", std::nullopt},
      {"Vumo--downloadid-" + kId + " (1) (2).dmg", std::nullopt},
      {"Vumo--downloadid-" + kId, std::nullopt},
      {".dmg", std::nullopt},
      {"", std::nullopt},
  };
  // Across the table, a duplicate suffix is accepted only as a space, parentheses and at least one
  // digit, once, right before the extension. A 33-character id, a trailing ".zip" or a missing
  // extension yields nullopt.
  for (const auto& c : cases) {
    EXPECT_EQ(parseDownloadId(c.name), c.expected) << c.name;
  }
}

TEST(SelectInstallerDmgTest, ContainmentPrefersTheInnermostMount) {
  std::vector<MountedImage> images = {{"/d/a.dmg", {"/Volumes/A"}}, {"/d/b.dmg", {"/Volumes/A/B"}}};
  // The innermost mount containing the setup path wins: "/Volumes/A/B" beats "/Volumes/A" for a
  // path under B.
  EXPECT_EQ(selectInstallerDmg(images, "/Volumes/A/Setup.app", "1.0"), "/d/a.dmg");
  EXPECT_EQ(selectInstallerDmg(images, "/Volumes/A/B/Setup.app", "1.0"), "/d/b.dmg");
  // The mount point itself counts as contained.
  EXPECT_EQ(selectInstallerDmg(images, "/Volumes/A", "1.0"), "/d/a.dmg");
  // "/Volumes/AB" is not inside "/Volumes/A", so containment is checked by whole path components
  // rather than by string prefix.
  EXPECT_EQ(selectInstallerDmg(images, "/Volumes/AB/Setup.app", "1.0"), std::nullopt);
  // Equal lengths: the first found stays.
  images = {{"/d/x.dmg", {}}, {"/d/a.dmg", {"/Volumes/A"}}, {"/d/c.dmg", {"/Volumes/A"}}};
  EXPECT_EQ(selectInstallerDmg(images, "/Volumes/A/Setup.app", ""), "/d/a.dmg");
}

TEST(SelectInstallerDmgTest, FallbackNeedsOneDistinctCandidate) {
  const std::string v1 = "/d/Vumo-1.2--downloadid-" + kId + ".dmg";
  const std::string v2 = "/d/Vumo-1.3--downloadid-" + kId + ".dmg";
  const std::string plain = "/d/Other-1.2.dmg";
  std::vector<MountedImage> images = {{v1, {"/Volumes/V1"}}, {v2, {"/Volumes/V2"}}, {plain, {}}};
  // No mount holds "/tmp/Setup.app", so the choice falls back to images whose names carry a
  // download id, narrowed by the version. "1.2" leaves only v1, "1.4" leaves none, and "Vumo" or
  // "" leave both, so those give nullopt.
  EXPECT_EQ(selectInstallerDmg(images, "/tmp/Setup.app", "1.2"), v1);
  EXPECT_EQ(selectInstallerDmg(images, "/tmp/Setup.app", "1.4"), std::nullopt);
  EXPECT_EQ(selectInstallerDmg(images, "/tmp/Setup.app", "Vumo"), std::nullopt);
  EXPECT_EQ(selectInstallerDmg(images, "/tmp/Setup.app", ""), std::nullopt);
  // The same path listed twice counts as one candidate.
  EXPECT_EQ(selectInstallerDmg({{v1, {}}, {v1, {"/Volumes/X"}}}, "/tmp/Setup.app", ""), v1);
  EXPECT_EQ(selectInstallerDmg({{plain, {}}}, "/tmp/Setup.app", "1.2"), std::nullopt);
}

TEST(BuildAttributionStateTest, FreshAndRepeatedInstalls) {
  using nlohmann::json;
  // With no earlier record and a download id, the state is "captured", first_download_id equals
  // the new id and onboarding is pending.
  json fresh = buildAttributionState(std::nullopt, kId, "iid", "Vumo.dmg", false, false, 1700);
  EXPECT_EQ(fresh, json({{"telemetry_schema_version", 2},
                         {"installer_source", "mac_dmg_installer"},
                         {"install_time_ms", 1700},
                         {"install_id", "iid"},
                         {"is_new_install", true},
                         {"attribution_state", "captured"},
                         {"welcome_onboarding_pending", true},
                         {"download_id", kId},
                         {"first_download_id", kId},
                         {"source_filename", "Vumo.dmg"}}));

  // Without an id, the state is "missing_download_id" and the id, onboarding and filename keys are
  // left out. Either boolean flag (here and at the next call) makes is_new_install false.
  json reinstall =
      buildAttributionState(std::nullopt, std::nullopt, "iid", std::nullopt, true, false, 5);
  EXPECT_FALSE(reinstall["is_new_install"]);
  EXPECT_EQ(reinstall["attribution_state"], "missing_download_id");
  for (const char* key :
       {"welcome_onboarding_pending", "download_id", "first_download_id", "source_filename"}) {
    EXPECT_FALSE(reinstall.contains(key)) << key;
  }
  EXPECT_FALSE(buildAttributionState(std::nullopt, std::nullopt, "i", std::nullopt, false, true,
                                     0)["is_new_install"]);
}

TEST(BuildAttributionStateTest, EarlierRecords) {
  using nlohmann::json;
  // From an earlier record, first_download_id falls back to its download_id "D", the onboarding
  // flag carries over, and unknown keys such as "other" are dropped.
  json earlier = {{"download_id", "D"}, {"welcome_onboarding_pending", false}, {"other", 1}};
  json next = buildAttributionState(earlier, kId, "iid", std::nullopt, false, false, 9);
  EXPECT_EQ(next["first_download_id"], "D");
  EXPECT_EQ(next["download_id"], kId);
  EXPECT_EQ(next["welcome_onboarding_pending"], false);
  EXPECT_EQ(next["is_new_install"], false);
  EXPECT_FALSE(next.contains("other"));

  earlier["first_download_id"] = "F";
  earlier["install_id"] = 7;  // not a string: not final
  EXPECT_EQ(buildAttributionState(earlier, kId, "iid", std::nullopt, false, false,
                                  9)["first_download_id"],
            "F");

  // An earlier record whose install_id is a string comes back unchanged, whatever the new
  // arguments are.
  json final = {{"install_id", "old"}, {"x", 1}};
  EXPECT_EQ(buildAttributionState(final, kId, "iid", "s.dmg", false, false, 9), final);
}

}  // namespace
}  // namespace vumo::installer
