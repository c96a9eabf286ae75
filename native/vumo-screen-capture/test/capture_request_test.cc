#include "capture_request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "main_loop.h"
#include "vumo/platform/appkit.h"
#include "vumo/platform/sim_control.h"
#include "vumo/platform/system.h"

namespace vumo::screen_capture {
namespace {

namespace sim = platform::sim;

class CaptureRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::resetDesktop();
    unsetenv("VUMO_SCREEN_CAPTURE_BACKEND");
  }
  void TearDown() override { unsetenv("VUMO_SCREEN_CAPTURE_BACKEND"); }
};

TEST_F(CaptureRequest, BackendFollowsTheExactVariableElseTheSystemVersion) {
  struct Case {
    std::optional<const char*> variable;
    int major, minor;
    bool expected;
  };
  const Case cases[] = {
      {std::nullopt, 14, 3, false},
      {std::nullopt, 14, 4, true},
      {std::nullopt, 15, 0, true},
      {std::nullopt, 13, 9, false},
      {"sck", 14, 3, true},
      {"cgwindowlist", 15, 0, false},
      {"SCK", 14, 3, false},
      {" sck", 14, 3, false},
      {"", 14, 3, false},
      {"", 15, 0, true},
      {"CGWindowList", 14, 4, true},
      {"sck ", 15, 1, true},
  };
  for (const Case& c : cases) {
    if (c.variable) {
      setenv("VUMO_SCREEN_CAPTURE_BACKEND", *c.variable, 1);
    } else {
      unsetenv("VUMO_SCREEN_CAPTURE_BACKEND");
    }
    sim::setOperatingSystemVersion({c.major, c.minor, 0});
    EXPECT_EQ(prefers_screen_capture_kit(), c.expected)
        << (c.variable ? *c.variable : "(unset)") << " on " << c.major << "." << c.minor;
  }
}

TEST(ClampRect, KeepsTheRectangleInsideTheDisplayAndAtLeastOnePixel) {
  struct Case {
    int32_t x, y;
    uint32_t width, height, displayWidth, displayHeight;
    ClampedRect expected;
  };
  const Case cases[] = {
      {-20, 0, 100, 50, 1920, 1080, {0, 0, 100, 50}},
      {5000, 0, 100, 50, 1920, 1080, {1919, 0, 1, 50}},
      {10, -5, 100, 2000, 1920, 1080, {10, 0, 100, 1080}},
      {1900, 1070, 100, 100, 1920, 1080, {1900, 1070, 20, 10}},
      {0, 0, 0, 0, 1920, 1080, {0, 0, 1, 1}},
      {INT32_MIN, INT32_MAX, UINT32_MAX, UINT32_MAX, 1, 1, {0, 0, 1, 1}},
      {INT32_MAX, 0, UINT32_MAX, 1, UINT32_MAX, 1, {INT32_MAX, 0, UINT32_MAX - INT32_MAX, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clamp_rect(c.x, c.y, c.width, c.height, c.displayWidth, c.displayHeight), c.expected)
        << c.x << "," << c.y << " " << c.width << "x" << c.height;
  }
}

TEST_F(CaptureRequest, WindowNumbersComeFromTheMainThreadInViewOrder) {
  sim::addWindow({.windowNumber = 7});
  sim::addWindow({.windowNumber = 0x1'0000'0009});  // only the low 32 bits count
  sim::addWindow({.windowNumber = -3});
  sim::attachView(0x100, 7);
  sim::attachView(0x200, 7);
  sim::attachView(0x300, std::nullopt);  // its window was closed
  sim::attachView(0x400, 0x1'0000'0009);
  sim::attachView(0x500, -3);

  std::vector<uint32_t> numbers;
  testing::runWhileServingMainQueue([&] {
    numbers = window_number_for_view({0x400, 0x100, 0x300, 0x999, 0x500, 0x200});
  });
  EXPECT_EQ(numbers, (std::vector<uint32_t>{9, 7, 7}));
  // On the main thread itself the lookup runs in place.
  EXPECT_EQ(window_number_for_view({0x100}), std::vector<uint32_t>{7});
}

TEST_F(CaptureRequest, ViewsCountAsWindowlessWhenNoMainLoopServesTheQueue) {
  sim::addWindow({.windowNumber = 7});
  sim::attachView(0x100, 7);
  std::vector<uint32_t> numbers{1};
  std::thread([&] { numbers = window_number_for_view({0x100}); }).join();
  EXPECT_TRUE(numbers.empty());
}

}  // namespace
}  // namespace vumo::screen_capture
