/*
 * Exercises the darwin window and cursor helpers against the simulated desktop from sim_control.
 * Each fixture resets the desktop, builds windows and views, and passes view pointers packed into
 * byte buffers as the handles the helpers read. Window tests check panel behaviour, frame flipping
 * and the error each helper throws. Cursor tests add a mouse position and check which cursor, if
 * any, the simulator records. Failures surface as DarwinError and are compared by message through
 * errorOf.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "cursor.h"
#include "darwin_error.h"
#include "image.h"
#include "panel.h"
#include "vumo/platform/cursor.h"
#include "vumo/platform/mouse.h"
#include "vumo/platform/sim_control.h"
#include "vumo/platform/window_behavior.h"
#include "window_handle.h"

namespace vumo::darwin {
namespace {

namespace p = vumo::platform;

// Fills size bytes with the filler 0xAB, then copies the 8-byte pointer over the start in host
// byte order, so a size of 16 leaves 8 filler bytes after it.
std::vector<uint8_t> handleFor(uint64_t pointer, size_t size = 8) {
  std::vector<uint8_t> bytes(size, 0xAB);
  std::memcpy(bytes.data(), &pointer, sizeof pointer);
  return bytes;
}

// Returns the message of a thrown DarwinError, or an empty string when call returns normally; any
// other exception passes through to the test.
std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const DarwinError& error) {
    return error.what();
  }
  return "";
}

// Pointer values of three simulated views: one attached to window 10, one attached to window 11,
// and one attached to no window.
constexpr uint64_t kPanelView = 0x7000;
constexpr uint64_t kTitledView = 0x7100;
constexpr uint64_t kLooseView = 0x7200;

class WindowTest : public ::testing::Test {
 protected:
  // Window 10 gets a style mask the panel helpers accept and window 11 one they refuse; kLooseView
  // is registered without a window so the "view has no window" path can be reached.
  void SetUp() override {
    p::sim::resetDesktop();
    p::sim::addWindow({10, {0, 0, 500, 400}, true, "panel"});
    p::sim::setWindowStyleMask(10, 0x80);
    p::sim::attachView(kPanelView, 10);
    p::sim::addWindow({11, {600, 0, 300, 300}, true, "titled"});
    p::sim::setWindowStyleMask(11, 0x1);
    p::sim::attachView(kTitledView, 11);
    p::sim::attachView(kLooseView, std::nullopt);
  }
};

// A 7-byte buffer is refused even though it holds the pointer's low bytes, a zero pointer is
// refused, and bytes past the first eight are ignored.
TEST(NativeWindowHandle, NeedsEightBytesAndANonZeroPointer) {
  EXPECT_FALSE(readNativeWindowHandle(handleFor(0x1234, 8).data(), 7));
  EXPECT_FALSE(readNativeWindowHandle(handleFor(0, 8).data(), 8));
  EXPECT_EQ(readNativeWindowHandle(handleFor(0x1234, 16).data(), 16), 0x1234u);
}

TEST_F(WindowTest, PanelBehaviourNeedsANonactivatingPanel) {
  auto panel = handleFor(kPanelView);
  setAnimationBehavior(panel.data(), panel.size(), AnimationBehavior::DocumentWindow);
  setHidesOnDeactivate(panel.data(), panel.size(), true);
  auto behavior = p::sim::windowBehavior(10);
  EXPECT_EQ(behavior.animationBehavior, 3);
  EXPECT_TRUE(behavior.hidesOnDeactivate);
  // The test body runs on the thread the simulator counts as main, which is why the change is
  // flagged as made there.
  EXPECT_TRUE(behavior.changedOnMainThread);

  auto titled = handleFor(kTitledView);
  EXPECT_EQ(
      errorOf([&] { setAnimationBehavior(titled.data(), titled.size(), AnimationBehavior::None); }),
      "no NonactivatingPanel style");
  EXPECT_EQ(errorOf([&] { setHidesOnDeactivate(titled.data(), titled.size(), true); }),
            "no NonactivatingPanel style");
  // Both refusals happen before anything is changed, so window 11 records no changes at all.
  EXPECT_EQ(p::sim::windowBehavior(11).changes, 0);

  auto loose = handleFor(kLooseView);
  EXPECT_EQ(errorOf([&] { setHidesOnDeactivate(loose.data(), loose.size(), true); }),
            "view has no window");
  auto zero = handleFor(0);
  EXPECT_EQ(errorOf([&] { setHidesOnDeactivate(zero.data(), zero.size(), true); }), "bad handle");
}

TEST_F(WindowTest, FramesAreFlippedAgainstTheFirstScreen) {
  p::sim::setScreens({{{0, 0, 1440, 900}}, {{1440, 0, 1920, 1200}}});
  auto panel = handleFor(kPanelView);
  setFrameAnimated(panel.data(), panel.size(), 100, 50, 400, 300, 0.2);
  auto animations = p::sim::windowBehavior(10).animations;
  ASSERT_EQ(animations.size(), 1u);
  EXPECT_EQ(animations[0].frame.x, 100);
  // The first screen is 900 high, so y 50 with height 300 flips to 900 - 50 - 300 = 550; the
  // second screen plays no part.
  EXPECT_EQ(animations[0].frame.y, 550);
  EXPECT_EQ(animations[0].frame.width, 400);
  EXPECT_EQ(animations[0].frame.height, 300);
  EXPECT_EQ(animations[0].duration, 0.2);
  EXPECT_EQ(animations[0].timing, p::TimingFunction::Linear);
  EXPECT_TRUE(animations[0].animate);
  // The simulated window's own frame moves to the flipped y too, not only the recorded animation.
  EXPECT_EQ(p::windowWithNumber(10)->frame.y, 550);

  // With no screens there is no height to flip against, so the call throws instead.
  p::sim::setScreens({});
  EXPECT_EQ(errorOf([&] { setFrameAnimated(panel.data(), panel.size(), 0, 0, 1, 1, 0); }),
            "no screens");
  auto loose = handleFor(kLooseView);
  EXPECT_EQ(errorOf([&] { setFrameAnimated(loose.data(), loose.size(), 0, 0, 1, 1, 0); }),
            "view has no window");
}

// Puts the mouse at (20, 20), inside window 10 and outside window 11, and adds a helper that
// builds a handle for the given view.
class CursorTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    p::sim::setMouseLocation({20, 20});
  }
  bool apply(HoverCursorKind kind, std::optional<HoverCursorImage> image = std::nullopt,
             uint64_t view = kPanelView) {
    auto handle = handleFor(view);
    return applyToUnfocusedWindow(handle.data(), handle.size(), kind, image);
  }
};

TEST_F(CursorTest, StandardCursorsOverAnUnfocusedTopmostWindow) {
  const struct {
    HoverCursorKind kind;
    const char* name;
  } cases[] = {{HoverCursorKind::Default, "arrow"},
               {HoverCursorKind::Pointer, "pointingHand"},
               {HoverCursorKind::Text, "IBeam"},
               {HoverCursorKind::Grab, "openHand"},
               {HoverCursorKind::Grabbing, "closedHand"}};
  // Window 10 is not key and nothing covers it, so every standard kind is applied and the
  // simulator records its cursor name.
  for (const auto& c : cases) {
    EXPECT_TRUE(apply(c.kind));
    EXPECT_EQ(p::sim::currentCursor().name, c.name);
  }
}

// Each refusal leaves the cursor untouched; only the apply after window 10 returns to the front
// sets it, which the final count of 1 checks.
TEST_F(CursorTest, WindowStatesThatRefuseTheCursor) {
  p::sim::setKeyWindow(10);
  EXPECT_FALSE(apply(HoverCursorKind::Pointer));
  p::sim::setKeyWindow(std::nullopt);
  p::sim::setWindowIgnoresMouseEvents(10, true);
  EXPECT_FALSE(apply(HoverCursorKind::Pointer));
  p::sim::setWindowIgnoresMouseEvents(10, false);
  // Another window covers the mouse position.
  p::sim::addWindow({12, {0, 0, 100, 100}, true, "cover"});
  p::sim::orderFront(12);
  EXPECT_FALSE(apply(HoverCursorKind::Pointer));
  p::sim::orderFront(10);
  EXPECT_TRUE(apply(HoverCursorKind::Pointer));
  // x 550 falls between window 10 (x 0 to 500) and window 11 (from x 600).
  p::sim::setMouseLocation({550, 10});  // over no window
  EXPECT_FALSE(apply(HoverCursorKind::Pointer));
  p::sim::setMouseLocation({20, 20});
  // Re-adding window 10 with the flag that SetUp set true now false also refuses the cursor.
  p::sim::addWindow({10, {0, 0, 500, 400}, false, "panel"});
  EXPECT_FALSE(apply(HoverCursorKind::Pointer));
  EXPECT_FALSE(apply(HoverCursorKind::Pointer, std::nullopt, kLooseView));
  EXPECT_EQ(p::sim::currentCursor().sets, 1);
}

TEST_F(CursorTest, CustomImageLimits) {
  // A 4 by 4 RGBA bitmap is 64 bytes, all 255; it is encoded once and shared by every case built
  // with image.
  Bitmap pixels{4, 4, std::vector<uint8_t>(64, 255)};
  std::vector<uint8_t> png = *encodePng(pixels);
  auto image = [&](double w, double h, double hx, double hy) {
    return HoverCursorImage{png.data(), png.size(), w, h, hx, hy};
  };
  // One byte over 0x80000. The ASSERT below keeps wide at or under that size, so wide is refused
  // for its pixels rather than its bytes.
  std::vector<uint8_t> big(0x80001, 0);
  // Small when encoded, but more pixels than any cursor needs once decoded.
  std::vector<uint8_t> wide = *encodePng(Bitmap{1025, 1024, std::vector<uint8_t>(1025 * 1024 * 4)});
  ASSERT_LE(wide.size(), 0x80000u);
  const struct {
    const char* name;
    std::optional<HoverCursorImage> image;
    bool set;
  } cases[] = {
      {"no image", std::nullopt, false},
      {"width 129", image(129, 16, 0, 0), false},
      {"height 0", image(16, 0, 0, 0), false},
      {"hot spot at width", image(16, 16, 16, 0), false},
      {"negative hot spot", image(16, 16, 0, -1), false},
      {"infinite", image(INFINITY, 16, 0, 0), false},
      {"too many bytes", HoverCursorImage{big.data(), big.size(), 16, 16, 0, 0}, false},
      {"undecodable", HoverCursorImage{big.data(), 100, 16, 16, 0, 0}, false},
      {"too many pixels", HoverCursorImage{wide.data(), wide.size(), 16, 16, 0, 0}, false},
      {"128 square", image(128, 128, 0, 0), true},
  };
  // Each refused case must leave the set count at 0, so the one accepted case has to come last;
  // any case after it would see a count of 1.
  for (const auto& c : cases) {
    EXPECT_EQ(apply(HoverCursorKind::Custom, c.image), c.set) << c.name;
    EXPECT_EQ(p::sim::currentCursor().sets, c.set ? 1 : 0) << c.name;
  }
  auto state = p::sim::currentCursor();
  EXPECT_EQ(state.name, "image");
  EXPECT_EQ(state.image->width, 128);
  // The cursor keeps the requested width of 128 while its bitmap has the PNG's 4 pixels, so
  // logical size and pixel size are independent.
  EXPECT_EQ(state.image->pixelWidth, 4);
}

// On another thread a null handle still yields the thread error, so the thread check comes first.
// The same call on the test thread reaches the handle check.
TEST_F(CursorTest, RefusesOffTheMainThreadBeforeLookingAtTheHandle) {
  std::string error;
  std::thread([&] {
    error = errorOf(
        [&] { applyToUnfocusedWindow(nullptr, 0, HoverCursorKind::Pointer, std::nullopt); });
  }).join();
  EXPECT_EQ(error, "cursor requires the main thread");
  EXPECT_EQ(
      errorOf([&] { applyToUnfocusedWindow(nullptr, 0, HoverCursorKind::Pointer, std::nullopt); }),
      "bad handle");
}

}  // namespace
}  // namespace vumo::darwin
