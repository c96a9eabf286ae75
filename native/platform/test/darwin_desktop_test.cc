// The desktop pieces behind vumo-darwin: stacking, the window list's options, stored icons and
// the idle state that a reset returns to.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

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
