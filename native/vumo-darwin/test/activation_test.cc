/*
 * Tests activation, frontmost and active queries, left-button state, and the choice of the System
 * Settings window against a simulated desktop. Fixture tests reset the desktop first. Helpers
 * build window-list entries as dictionaries with owner pid, layer, bounds and an optional alpha,
 * so tests can feed in malformed variants. Activation is checked through the sim's activation log,
 * and window choice through windowCandidate, pickSettingsWindow and settingsWindowSnapshot.
 */
#include "activation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "vumo/platform/app_activation.h"
#include "vumo/platform/mouse.h"
#include "vumo/platform/sim_control.h"
#include "vumo/platform/system.h"
#include "vumo/platform/workspace.h"

namespace vumo::darwin {
namespace {

namespace p = vumo::platform;
using Dict = p::WindowInfoDictionary;

p::WindowInfoValue dict(Dict d) { return {std::move(d)}; }
p::WindowInfoValue num(int64_t v) { return {v}; }
p::WindowInfoValue real(double v) { return {v}; }

// Builds one window-list entry; the alpha key is left out unless given, so the default alpha can
// be tested.
p::WindowInfoValue window(p::WindowInfoValue pid, p::WindowInfoValue layer, double x, double y,
                          double w, double h, std::optional<double> alpha = std::nullopt) {
  Dict entry{{"kCGWindowOwnerPID", std::move(pid)},
             {"kCGWindowLayer", std::move(layer)},
             {"kCGWindowBounds",
              dict({{"X", real(x)}, {"Y", real(y)}, {"Width", real(w)}, {"Height", real(h)}})}};
  if (alpha) entry["kCGWindowAlpha"] = real(*alpha);
  return dict(std::move(entry));
}

class ActivationTest : public ::testing::Test {
 protected:
  // Resetting keeps applications, the frontmost app, the activation log and the window list of one
  // test from leaking into the next.
  void SetUp() override { p::sim::resetDesktop(); }
  static void addApp(int32_t pid, const std::string& bundle = "com.example.app") {
    p::sim::addRunningApplication({pid, bundle, "App", "/Applications/App.app"});
  }
};

TEST_F(ActivationTest, ActivatesARunningApplicationAfterYielding) {
  addApp(4242);
  EXPECT_TRUE(activate(4242));
  EXPECT_EQ(frontmostPid(), 4242);
  auto log = p::sim::activationLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].action, "yield");
  EXPECT_EQ(log[1].action, "activate");
  // The options recorded for the activation must be 2, and it must have run on the main thread.
  EXPECT_EQ(log[1].options, 2u);
  EXPECT_TRUE(log[1].onMainThread);
}

TEST_F(ActivationTest, ActivationFailuresAreFalse) {
  EXPECT_FALSE(activate(999));
  EXPECT_TRUE(p::sim::activationLog().empty());  // no application: nothing was asked
  addApp(5);
  p::sim::setActivationRefused(5, true);
  EXPECT_FALSE(activate(5));
  // With version 13.6 the yield is dropped; the refused call logged a yield and an activate, so
  // this call's activate alone brings the total to three.
  p::sim::setOperatingSystemVersion({13, 6, 0});
  p::sim::setActivationRefused(5, false);
  EXPECT_TRUE(activate(5));
  EXPECT_EQ(p::sim::activationLog().back().action, "activate");
  EXPECT_EQ(p::sim::activationLog().size(), 3u);  // no yield before macOS 14
}

TEST_F(ActivationTest, HostActivityFrontmostAndMouse) {
  EXPECT_FALSE(frontmostPid());
  EXPECT_FALSE(isActive());
  addApp(static_cast<int32_t>(getpid()));
  p::sim::setFrontmostApplication(static_cast<int32_t>(getpid()));
  EXPECT_TRUE(isActive());
  const struct {
    uint64_t buttons;
    bool down;
  } cases[] = {{0, false}, {1, true}, {2, false}, {3, true}};
  for (const auto& c : cases) {
    p::sim::setPressedMouseButtons(c.buttons);
    EXPECT_EQ(isLeftButtonDown(), c.down) << c.buttons;
  }
}

TEST(WindowCandidates, OnlyWellFormedEntriesOfTheProcess) {
  const struct {
    const char* name;
    p::WindowInfoValue entry;
    bool kept;
  } cases[] = {
      {"plain", window(num(7), num(0), 0, 0, 400, 300), true},
      {"pid as integral real", window(real(7.0), num(0), 0, 0, 400, 300), true},
      {"pid as fraction", window(real(7.5), num(0), 0, 0, 400, 300), false},
      {"pid modulo 2^32", window(num(7 + (int64_t{1} << 32)), num(0), 0, 0, 400, 300), true},
      {"other pid", window(num(8), num(0), 0, 0, 400, 300), false},
      {"layer as string", window(num(7), {std::string("0")}, 0, 0, 400, 300), false},
      {"not a dictionary", num(7), false},
      {"no bounds", dict({{"kCGWindowOwnerPID", num(7)}, {"kCGWindowLayer", num(0)}}), false},
      {"bounds with a string",
       dict({{"kCGWindowOwnerPID", num(7)},
             {"kCGWindowLayer", num(0)},
             {"kCGWindowBounds", dict({{"X", {std::string("0")}},
                                       {"Y", real(0)},
                                       {"Width", real(1)},
                                       {"Height", real(1)}})}}),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowCandidate(c.entry, 7).has_value(), c.kept) << c.name;
  }
  // A missing alpha key defaults to 1.0; a given alpha is kept as it is.
  EXPECT_EQ(windowCandidate(window(num(7), num(0), 0, 0, 1, 1), 7)->alpha, 1.0);
  EXPECT_EQ(windowCandidate(window(num(7), num(0), 0, 0, 1, 1, 0.5), 7)->alpha, 0.5);
}

TEST(WindowCandidates, PicksTheLargestQualifyingWindowLaterOnTies) {
  using C = WindowCandidate;
  // Nothing qualifies: one entry is 320 wide, one is 240 high, one has a non-zero fifth value and
  // one a zero sixth value.
  EXPECT_FALSE(pickSettingsWindow({C{0, 0, 320, 500, 0, 1}, C{0, 0, 500, 240, 0, 1},
                                   C{0, 0, 900, 900, 3, 1}, C{0, 0, 900, 900, 0, 0}}));
  auto picked = pickSettingsWindow({C{1, 0, 400, 300, 0, 1}, C{2, 0, 600, 200, 0, 1},
                                    C{3, 0, 400, 300, 0, 1}, C{4, 0, 321, 241, 0, 1}});
  ASSERT_TRUE(picked);
  // 600x200 fails on height. The two 400x300 windows tie on area, and the later one (x 3) wins
  // over x 1; 321x241 qualifies but is smaller.
  EXPECT_EQ(picked->x, 3);
}

TEST_F(ActivationTest, SnapshotOfSystemSettings) {
  EXPECT_EQ(settingsWindowSnapshot().state, SettingsWindowState::NotRunning);
  addApp(70, "com.apple.systempreferences");
  addApp(71, "com.apple.systempreferences");
  p::sim::setActivationPolicy(71, 2);  // prohibited: the other one is chosen
  p::sim::setWindowList(std::vector<p::WindowInfoValue>{window(num(70), num(0), 10, 20, 800, 600),
                                                        window(num(71), num(0), 0, 0, 1000, 1000)});
  SettingsSnapshot s = settingsWindowSnapshot();
  EXPECT_EQ(s.state, SettingsWindowState::Inactive);
  // The frame comes from pid 70's 800x600 window; the larger 1000x1000 window belongs to pid 71,
  // which was excluded.
  ASSERT_TRUE(s.frame);
  EXPECT_EQ(s.frame->x, 10);
  EXPECT_EQ(s.frame->width, 800);

  p::sim::setFrontmostApplication(70);
  p::sim::setWindowList(std::nullopt);
  // Without a window list the state is still reported, but no frame is given.
  s = settingsWindowSnapshot();
  EXPECT_EQ(s.state, SettingsWindowState::Active);
  EXPECT_FALSE(s.frame);
}

TEST_F(ActivationTest, SnapshotChoosesTheLastWhenAllAreProhibited) {
  addApp(80, "com.apple.systempreferences");
  addApp(81, "com.apple.systempreferences");
  p::sim::setActivationPolicy(80, 2);
  p::sim::setActivationPolicy(81, 2);
  p::sim::setWindowList(std::vector<p::WindowInfoValue>{window(num(80), num(0), 1, 1, 800, 600),
                                                        window(num(81), num(0), 2, 2, 800, 600)});
  // When every process is prohibited, the last one (pid 81) is used, so the frame's x is 2.
  EXPECT_EQ(settingsWindowSnapshot().frame->x, 2);
}

}  // namespace
}  // namespace vumo::darwin
