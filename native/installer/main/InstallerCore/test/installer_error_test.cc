/*
 * Checks the installer's error vocabulary: raw codes and stage names convert both ways, staged
 * errors come apart one layer at a time, and file errors turn an errno into a Cocoa code that
 * carries the POSIX error beneath it. It also checks how version strings compare piece by piece,
 * and how BundleVersion's ordering differs from its equality.
 */
#include "vumo/installer/installer_error.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "vumo/installer/bundle_version.h"

namespace vumo::installer {
namespace {

TEST(InstallerErrorTest, RawValues) {
  EXPECT_EQ(installerErrorCodeFromRawValue(1), InstallerErrorCode::payloadVersionMissing);
  EXPECT_EQ(installerErrorCodeFromRawValue(2), InstallerErrorCode::backgroundProcessesRunning);
  EXPECT_EQ(installerErrorCodeFromRawValue(4), InstallerErrorCode::activationAndRollbackFailed);
  // Only 1, 2 and 4 name codes: 0, the gap at 3, the value just past the last, and negatives all
  // give nothing.
  for (int64_t raw : {0, 3, 5, -1}) EXPECT_FALSE(installerErrorCodeFromRawValue(raw)) << raw;

  const std::pair<InstallerFailureStage, const char*> stages[] = {
      {InstallerFailureStage::readPayload, "read_payload"},
      {InstallerFailureStage::processCleanup, "process_cleanup"},
      {InstallerFailureStage::copy, "copy"},
      {InstallerFailureStage::activate, "activate"},
      {InstallerFailureStage::unknown, "unknown"}};
  for (auto [stage, raw] : stages) {
    EXPECT_EQ(rawValue(stage), raw);
    EXPECT_EQ(installerFailureStageFromRawValue(raw), stage);
  }
  // Stage names match case by case, so "Copy" is refused; the empty string names no stage.
  EXPECT_FALSE(installerFailureStageFromRawValue("Copy"));
  EXPECT_FALSE(installerFailureStageFromRawValue(""));
  EXPECT_STREQ(installerErrorDomain, "VumoInstaller");
}

TEST(InstallerErrorTest, UnwrapRemovesExactlyOneLevel) {
  Error plain(makeInstallerError(InstallerErrorCode::backgroundProcessesRunning));
  // An error without a stage comes back as it is, sharing the same record.
  EXPECT_EQ(unwrapInstallerStagedError(plain).record(), plain.record());

  Error inner(InstallerStagedError(InstallerFailureStage::copy, plain));
  Error outer(InstallerStagedError(InstallerFailureStage::activate, inner));
  // Unwrapping takes off only the outer stage: the result is still staged at copy, and a second
  // unwrap reaches the plain error's record.
  Error once = unwrapInstallerStagedError(outer);
  ASSERT_TRUE(once.staged());
  EXPECT_EQ(once.staged()->stage, InstallerFailureStage::copy);
  EXPECT_EQ(unwrapInstallerStagedError(once).record(), plain.record());
}

TEST(InstallerErrorTest, FileErrorsCarryCocoaAndPosixCodes) {
  // Copying onto an existing path (EEXIST) gives Cocoa 516, with POSIX 17 kept as the underlying
  // error and both shown in the description.
  auto error =
      platform::cocoaFileError(platform::FileOperation::kCopy, EEXIST, "/a/X.app", "/b/X.app");
  EXPECT_EQ(error->domain, "NSCocoaErrorDomain");
  EXPECT_EQ(error->code, 516);
  ASSERT_TRUE(error->underlying());
  EXPECT_EQ(error->underlying()->domain, "NSPOSIXErrorDomain");
  EXPECT_EQ(error->underlying()->code, EEXIST);
  const std::string text = error->description();
  EXPECT_NE(text.find("Error Domain=NSCocoaErrorDomain Code=516"), std::string::npos) << text;
  EXPECT_NE(text.find("Error Domain=NSPOSIXErrorDomain Code=17 \"File exists\""), std::string::npos)
      << text;
  // The same errno maps by operation: EACCES is 513 when removing but 257 when reading, while a
  // move gives 640 for ENOSPC and 4 for ENOENT.
  EXPECT_EQ(platform::cocoaFileError(platform::FileOperation::kRemove, EACCES, "/x")->code, 513);
  EXPECT_EQ(platform::cocoaFileError(platform::FileOperation::kRead, EACCES, "/x")->code, 257);
  EXPECT_EQ(platform::cocoaFileError(platform::FileOperation::kMove, ENOSPC, "/x", "/y")->code,
            640);
  EXPECT_EQ(platform::cocoaFileError(platform::FileOperation::kMove, ENOENT, "/x", "/y")->code, 4);
}

TEST(CompareVersionStringTest, Table) {
  struct Case {
    const char* left;
    const char* right;
    int expected;
  };
  // Missing pieces count as zero, and leading zeros, empty pieces and a plus sign change nothing.
  // Letters compare without case, a trailing letter sorts after nothing, and digits inside text
  // compare by value.
  const Case cases[] = {
      {"1.2", "1.2.0", 0},
      {"1.10", "1.9", 1},
      {"2", "10", -1},
      {"01", "1", 0},
      {"1..2", "1.2", 0},
      {"", "0.0", 0},
      {"-1", "1", -1},
      {"1.0", "1.0a", -1},
      {".5.", "5", 0},
      {"1.0A", "1.0a", 0},
      {"1.b10", "1.b9", 1},
      {"+3", "3", 0},
      {"9223372036854775807", "-9223372036854775808", 1},
      {"99999999999999999999", "1", 1},  // out of range: compared as text, digits by value
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersionString(c.left, c.right), c.expected) << c.left << " vs " << c.right;
    // Each pair is also checked reversed, so the sign must flip with the order.
    EXPECT_EQ(compareVersionString(c.right, c.left), -c.expected) << c.right << " vs " << c.left;
  }
}

TEST(BundleVersionTest, OrderingAndEquality) {
  BundleVersion a{"1.2", "5"}, b{"1.2.0", "6"};
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(BundleVersion({"2.0", "1"}) < BundleVersion({"1.9", "99"}));
  BundleVersion c{"1.0", "3"}, d{"1", "3"};
  EXPECT_FALSE(c < d);
  EXPECT_FALSE(d < c);
  // "1.0" and "1" order as equal, yet the values differ: equality compares the strings, ordering
  // compares versions.
  EXPECT_NE(c, d);
  EXPECT_TRUE(c <= d && c >= d);
  EXPECT_TRUE(b > a && b >= a && a <= b);
}

}  // namespace
}  // namespace vumo::installer
