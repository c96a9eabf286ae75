/*
 * Tests how the disk image tool's "info -plist" output is parsed into mounted images and their
 * mount points. It also covers the runner that invokes the tool and the choice of the image that
 * holds the installer. plist() wraps a body in a property list document so each case writes only
 * the dictionary. tool() builds fake runners that record their arguments and return a fixed run.
 */
#include "vumo/installer/disk_image_listing.h"

#include <gtest/gtest.h>

#include "vumo/platform/sim_control.h"

namespace vumo::installer {
namespace {

using platform::DiskImageToolRun;

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         body + "\n</plist>\n";
}

// A 32-hex-digit identifier prefixed with "0c", embedded in the first image's file name.
const std::string kId = "0c0123456789abcdef0123456789abcdef";

// As the tool prints it: several images, entities with and without mount points, other keys.
const std::string kListing = plist(R"(<dict>
  <key>framework</key><string>671</string>
  <key>images</key>
  <array>
    <dict>
      <key>image-path</key><string>/Users/me/Downloads/Vumo-1.2.0--downloadid-)" +
                                   kId + R"(.dmg</string>
      <key>writeable</key><false/>
      <key>system-entities</key>
      <array>
        <dict><key>content-hint</key><string>GUID_partition_scheme</string><key>dev-entry</key><string>/dev/disk4</string></dict>
        <dict><key>dev-entry</key><string>/dev/disk4s1</string><key>mount-point</key><string>/Volumes/Vumo</string></dict>
        <dict><key>mount-point</key><integer>3</integer></dict>
        <dict><key>mount-point</key><string>/Volumes/Vumo 1</string></dict>
      </array>
    </dict>
    <dict><key>image-alias</key><string>no path</string></dict>
    <dict><key>image-path</key><integer>7</integer></dict>
    <dict>
      <key>image-path</key><string>/tmp/attached-not-mounted.dmg</string>
      <key>system-entities</key>
      <array><dict><key>dev-entry</key><string>/dev/disk5</string></dict></array>
    </dict>
    <dict>
      <key>image-path</key><string>/tmp/odd-entities.dmg</string>
      <key>system-entities</key><array><string>not a dict</string></array>
    </dict>
  </array>
</dict>)");

// Images without a string image-path are dropped; mount points are only string values, kept in
// entity order, and an image with no mount points or only non-dictionary entities still counts,
// with an empty list.
TEST(DiskImageListing, ReadsImagesAndMountPointsInOrder) {
  auto images = parseMountedImages(kListing);
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0], (MountedImage{"/Users/me/Downloads/Vumo-1.2.0--downloadid-" + kId + ".dmg",
                                     {"/Volumes/Vumo", "/Volumes/Vumo 1"}}));
  EXPECT_EQ(images[1], (MountedImage{"/tmp/attached-not-mounted.dmg", {}}));
  EXPECT_EQ(images[2], (MountedImage{"/tmp/odd-entities.dmg", {}}));
}

// Empty or non-plist output, a root that is not a dictionary, images missing or not an array, or
// an images array with a non-dictionary element all give an empty result, the last even though a
// valid image sits beside it.
TEST(DiskImageListing, AnythingButTheExpectedListingIsEmpty) {
  for (const std::string& output : {
           std::string(),
           std::string("not a property list"),
           plist("<dict><key>images</key><array/></dict>"),
           plist("<dict><key>framework</key><string>1</string></dict>"),
           plist("<array><dict/></array>"),
           plist("<dict><key>images</key><dict/></dict>"),
           plist("<dict><key>images</key><array><dict><key>image-path</key><string>/a.dmg</string>"
                 "</dict><string>x</string></array></dict>"),
       }) {
    EXPECT_TRUE(parseMountedImages(output).empty()) << output;
  }
}

TEST(DiskImageListing, RunsTheToolAndChoosesTheInstallersImage) {
  std::vector<std::vector<std::string>> calls;
  // Each runner copies its fixed run but captures calls by reference, so every invocation is
  // recorded in the test's vector.
  auto tool = [&](DiskImageToolRun run) {
    return [&calls, run](const std::vector<std::string>& arguments) {
      calls.push_back(arguments);
      return run;
    };
  };
  // The tool is called with exactly "info", "-plist"; a run with false in its first field or with
  // status 1 gives no images, even when the output is valid.
  EXPECT_EQ(mountedImages(tool({true, 0, kListing})).size(), 3u);
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"info", "-plist"}));
  EXPECT_TRUE(mountedImages(tool({false, 0, kListing})).empty());
  EXPECT_TRUE(mountedImages(tool({true, 1, kListing})).empty());

  // The installer path lies under /Volumes/Vumo, a mount point of the first image, so that image's
  // path is returned; the "9.9" passed in differs from the 1.2.0 in the file name and does not
  // stop the match.
  auto dmg =
      mountedInstallerDmgURL("9.9", "/Volumes/Vumo/Vumo Installer.app", tool({true, 0, kListing}));
  EXPECT_EQ(dmg, "/Users/me/Downloads/Vumo-1.2.0--downloadid-" + kId + ".dmg");
  // A failed tool run with empty output yields no URL.
  EXPECT_FALSE(mountedInstallerDmgURL("1.2.0", "/Applications/Setup.app", tool({true, 1, {}})));
}

// Without an explicit runner, mountedImages uses the simulated tool; resetDesktop before and after
// keeps this setting from leaking into other tests.
TEST(DiskImageListing, DefaultRunnerUsesTheSimulatedTool) {
  platform::sim::resetDesktop();
  platform::sim::setDiskImageToolInfo(DiskImageToolRun{true, 0, kListing});
  EXPECT_EQ(mountedImages().size(), 3u);
  platform::sim::setDiskImageToolInfo(
      DiskImageToolRun{true, 0, plist("<dict><key>images</key><array/></dict>")});
  EXPECT_TRUE(mountedImages().empty());
  platform::sim::resetDesktop();
}

}  // namespace
}  // namespace vumo::installer
