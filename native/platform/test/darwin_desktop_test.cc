// The desktop pieces behind vumo-darwin: stacking, the window list's options, stored icons and
// the idle state that a reset returns to.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../../testing/bounded_child.h"
#include "../../testing/temp_dir.h"
#include "../../testing/text_files.h"
#include "vumo/platform/cursor.h"
#include "vumo/platform/notification_center.h"
#include "vumo/platform/sim_control.h"
#include "vumo/platform/window_behavior.h"
#include "vumo/platform/window_list.h"
#include "vumo/platform/workspace_icons.h"

namespace vumo::platform {
namespace {

TEST(DarwinDesktop, TopmostWindowFollowsStackingAndVisibility) {
  sim::resetDesktop();
  sim::addWindow({1, {0, 0, 100, 100}, true, "a"});
  sim::addWindow({2, {50, 50, 100, 100}, true, "b"});
  EXPECT_EQ(windowNumberAtPoint({60, 60}, 0), 1);  // unordered windows lie in number order
  sim::orderFront(2);
  EXPECT_EQ(windowNumberAtPoint({60, 60}, 0), 2);
  EXPECT_EQ(windowNumberAtPoint({60, 60}, 2), 1);
  EXPECT_EQ(windowNumberAtPoint({100, 100}, 0), 2);  // right and top edges are outside
  EXPECT_EQ(windowNumberAtPoint({149.5, 149.5}, 0), 2);
  sim::addWindow({2, {50, 50, 100, 100}, false, "b"});
  EXPECT_EQ(windowNumberAtPoint({60, 60}, 0), 1);
  EXPECT_EQ(windowNumberAtPoint({500, 500}, 0), 0);
}

TEST(DarwinDesktop, WindowListOptionsLeaveOutHiddenAndDesktopEntries) {
  sim::resetDesktop();
  auto entry = [](int64_t layer, bool onscreen) {
    return WindowInfoValue{
        WindowInfoDictionary{{"kCGWindowLayer", {layer}}, {"kCGWindowIsOnscreen", {onscreen}}}};
  };
  sim::setWindowList(
      std::vector<WindowInfoValue>{entry(0, true), entry(0, false), entry(-2147483623, true)});
  EXPECT_EQ(copyWindowInfo(0, 0)->size(), 3u);
  EXPECT_EQ(copyWindowInfo(kWindowListOptionOnScreenOnly, 0)->size(), 2u);
  EXPECT_EQ(
      copyWindowInfo(kWindowListOptionOnScreenOnly | kWindowListExcludeDesktopElements, 0)->size(),
      1u);
  sim::setWindowList(std::nullopt);
  EXPECT_FALSE(copyWindowInfo(0, 0));
}

TEST(DarwinDesktop, StoredIconsSurviveAndGarbageIsIgnored) {
  sim::resetDesktop();
  char pattern[] = "/tmp/vumo-platform-icons-XXXXXX";
  std::filesystem::path dir = mkdtemp(pattern);
  std::string file = (dir / "a.txt").string();
  std::ofstream(file) << "x";
  RgbaImage image{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
  ASSERT_TRUE(setIconForFile(file, image, 0));
  EXPECT_EQ(iconForFile(file).pixels, image.pixels);
  std::ofstream(dir / "._a.txt") << "garbage";
  EXPECT_NE(iconForFile(file).width, 2);  // the generic icon
  EXPECT_FALSE(setIconForFile(file, RgbaImage{2, 2, {1}}, 0));
  std::filesystem::remove_all(dir);
}

// Sidecars are anyone's files: a FIFO, a link to a device or a header claiming a huge icon reads
// as no custom icon, without blocking or allocating what the header claims.
TEST(DarwinDesktop, PlantedSidecarsReadAsNoCustomIcon) {
  sim::resetDesktop();
  vumo::testing::TempDir dir;
  std::string claim = "VUMOICN1";
  claim += std::string("\x00\x20\x00\x00", 4) + std::string("\x00\x20\x00\x00", 4);  // 8192
  claim += std::string(11, 'x');
  for (const char* name : {"fifo", "zero", "claim"}) std::ofstream(dir / name) << "x";
  std::filesystem::create_directory(dir / "Folder");
  ASSERT_EQ(::mkfifo((dir / "._fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "Folder/Icon\r").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "._zero").c_str()), 0);
  std::ofstream(dir / "._claim", std::ios::binary) << claim;
  int status = vumo::testing::runBounded(
      [&] {
        for (const char* name : {"fifo", "zero", "claim", "Folder"}) {
          if (iconForFile(dir / name).width != 32) return false;  // the generic icon
        }
        return true;
      },
      size_t{64} << 20);
  EXPECT_EQ(vumo::testing::describeExit(status), "exit 0");
}

// A sidecar that holds anything but one of our icons (other metadata on a shared volume, a link,
// a FIFO) is left as it is.
TEST(DarwinDesktop, SettingAnIconKeepsSidecarsThatAreNotOurs) {
  sim::resetDesktop();
  vumo::testing::TempDir dir;
  const RgbaImage image{1, 1, {9, 8, 7, 255}};
  for (const char* name : {"foreign", "linked", "fifo", "mine"}) std::ofstream(dir / name) << "x";
  std::filesystem::create_directory(dir / "Folder");
  const std::string foreign = std::string("\x00\x05\x16\x07", 4) + "other metadata";
  std::ofstream(dir / "._foreign", std::ios::binary) << foreign;
  std::ofstream(dir / "Folder/Icon\r", std::ios::binary) << foreign;
  std::ofstream(dir / "elsewhere") << "keep";
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "._linked").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "._fifo").c_str(), 0600), 0);
  for (const char* name : {"foreign", "linked", "fifo", "Folder"}) {
    EXPECT_FALSE(setIconForFile(dir / name, image, 0)) << name;
  }
  EXPECT_EQ(vumo::testing::readText(dir / "._foreign"), foreign);
  EXPECT_EQ(vumo::testing::readText(dir / "Folder/Icon\r"), foreign);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "._linked"));
  EXPECT_EQ(vumo::testing::readText(dir / "elsewhere"), "keep");
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "._fifo"));
  // Our own sidecar is replaced, and one is made where there was none.
  ASSERT_TRUE(setIconForFile(dir / "mine", RgbaImage{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}}, 0));
  ASSERT_TRUE(setIconForFile(dir / "mine", image, 0));
  EXPECT_EQ(iconForFile(dir / "mine").pixels, image.pixels);
}

TEST(DarwinDesktop, ResetReturnsToTheIdleDesktop) {
  sim::setScreens({});
  sim::setMainBundleIdentifier("com.vumo.app");
  setCursor(SystemCursor::IBeam);
  sim::resetDesktop();
  ASSERT_EQ(screens().size(), 1u);
  EXPECT_EQ(screens()[0].frame.height, 900);
  EXPECT_FALSE(mainBundleIdentifier());
  EXPECT_EQ(sim::currentCursor().name, "arrow");
  EXPECT_EQ(sim::currentCursor().sets, 0);
}

}  // namespace
}  // namespace vumo::platform
