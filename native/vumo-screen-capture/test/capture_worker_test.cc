#include "capture_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "main_loop.h"
#include "vumo/platform/appkit.h"
#include "vumo/platform/display.h"
#include "vumo/platform/graphics.h"
#include "vumo/platform/screen_capture_kit.h"
#include "vumo/platform/sim_control.h"
#include "vumo/platform/system.h"

namespace vumo::screen_capture {
namespace {

namespace sim = platform::sim;
namespace scksim = platform::sck::sim;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The default display: 1440 x 900 points at scale 2.
CaptureRectTask request(int32_t x, int32_t y, uint32_t width, uint32_t height) {
  CaptureRectTask task;
  task.displayId = 1;
  task.x = x;
  task.y = y;
  task.width = width;
  task.height = height;
  task.displayWidth = 2880;
  task.displayHeight = 1800;
  task.scaleFactor = 2;
  return task;
}

CaptureRectTask capture(CaptureRectTask task) {
  testing::runWhileServingMainQueue([&] { capture_rect_worker(task); });
  return task;
}

std::string errorOf(const CaptureRectTask& task) {
  auto* error = std::get_if<CaptureError>(&task.outcome);
  return error ? error->message : "(no error)";
}

// Pixel (column, row) of a result as 0xAARRGGBB, from its premultiplied BGRA bytes.
uint32_t pixelAt(const CaptureResult& result, uint32_t column, uint32_t row) {
  const uint8_t* p = &result.data[(row * result.width + column) * 4];
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

class CaptureWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::resetDesktop();
    sim::setScreenCaptureAccess(true);
    unsetenv("VUMO_SCREEN_CAPTURE_BACKEND");
    unsetenv("VUMO_SCREEN_CAPTURE_DEBUG");
  }
  void TearDown() override {
    unsetenv("VUMO_SCREEN_CAPTURE_BACKEND");
    unsetenv("VUMO_SCREEN_CAPTURE_DEBUG");
    EXPECT_EQ(sim::liveImageCount(), 0u) << "an image was not released";
  }
  void useWindowList() { setenv("VUMO_SCREEN_CAPTURE_BACKEND", "cgwindowlist", 1); }
};

TEST_F(CaptureWorker, ScreenCaptureKitReturnsTheClampedRectangleOfTheDisplay) {
  CaptureRectTask task = capture(request(2870, 20, 30, 3));  // 10 columns beyond the edge
  auto* result = std::get_if<CaptureResult>(&task.outcome);
  ASSERT_NE(result, nullptr) << errorOf(task);
  ASSERT_EQ(result->width, 10u);
  ASSERT_EQ(result->height, 3u);
  ASSERT_EQ(result->data.size(), 10u * 3 * 4);
  for (uint32_t row = 0; row < 3; ++row) {
    for (uint32_t column = 0; column < 10; ++column) {
      ASSERT_EQ(pixelAt(*result, column, row), sim::displayPatternPixel(1, 2870 + column, 20 + row))
          << column << "," << row;
    }
  }
}

TEST_F(CaptureWorker, ScreenCaptureKitLeavesOutTheExcludedWindowsOnly) {
  // Window 5 covers points (0,0)-(100,100) from the top-left, window 6 the next 100 points.
  sim::addWindow({.windowNumber = 5, .frame = {0, 800, 100, 100}});
  sim::addWindow({.windowNumber = 6, .frame = {100, 800, 100, 100}});
  sim::attachView(0xA0, 5);
  sim::attachView(0xA8, 5);
  sim::attachView(0xB0, std::nullopt);  // closed window: excludes nothing

  CaptureRectTask task = request(190, 10, 20, 1);  // straddles the two windows
  task.excludeViews = {0xA0, 0xB0, 0xA8};
  task = capture(task);
  auto* result = std::get_if<CaptureResult>(&task.outcome);
  ASSERT_NE(result, nullptr) << errorOf(task);
  EXPECT_EQ(pixelAt(*result, 0, 0), sim::displayPatternPixel(1, 190, 10));
  EXPECT_EQ(pixelAt(*result, 19, 0), sim::windowPaintColor(6));

  task = capture(request(190, 10, 20, 1));
  result = std::get_if<CaptureResult>(&task.outcome);
  ASSERT_NE(result, nullptr) << errorOf(task);
  EXPECT_EQ(pixelAt(*result, 0, 0), sim::windowPaintColor(5));
}

TEST_F(CaptureWorker, WindowListShowsEveryWindowAndReachesOtherDisplaysThroughTheOrigin) {
  useWindowList();
  sim::setDisplays({{1, {0, 0, 1440, 900}, 2}, {2, {1440, 0, 800, 600}, 1}});
  sim::addWindow({.windowNumber = 5, .frame = {0, 800, 100, 100}});
  sim::attachView(0xA0, 5);

  CaptureRectTask own = request(0, 0, 4, 2);
  own.excludeViews = {0xA0};
  own.displayId = 4242;  // not read by this backend
  own = capture(own);
  auto* result = std::get_if<CaptureResult>(&own.outcome);
  ASSERT_NE(result, nullptr) << errorOf(own);
  EXPECT_EQ(result->width, 4u);
  EXPECT_EQ(pixelAt(*result, 3, 1), sim::windowPaintColor(5));

  CaptureRectTask second = request(30, 40, 5, 2);
  second.displayWidth = 800;
  second.displayHeight = 600;
  second.scaleFactor = 1;
  second.originX = 1440;
  second = capture(second);
  result = std::get_if<CaptureResult>(&second.outcome);
  ASSERT_NE(result, nullptr) << errorOf(second);
  ASSERT_EQ(result->width, 5u);
  ASSERT_EQ(result->height, 2u);
  EXPECT_EQ(pixelAt(*result, 4, 1), sim::displayPatternPixel(2, 34, 41));
}

TEST_F(CaptureWorker, FailuresCarryTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(CaptureRectTask&)> arrange;
    std::string expected;
  };
  const std::string content =
      "shareable content failed (screen recording permission?): "
      "No shareable content available: ";
  const std::string shot = "screenshot failed: Screenshot capture failed: ";
  const Case cases[] = {
      {"forced on an old system",
       [](auto&) {
         setenv("VUMO_SCREEN_CAPTURE_BACKEND", "sck", 1);
         sim::setOperatingSystemVersion({14, 3, 0});
       },
       "screencapturekit requires macOS 14.4+"},
      {"content error",
       [](auto&) {
         scksim::setShareableContentCompletion({scksim::Completion::kError, "boom"});
       },
       content + "Content unavailable: boom"},
      {"content missing",
       [](auto&) {
         scksim::setShareableContentCompletion({scksim::Completion::kNothing, ""});
       },
       content + "Unknown error"},
      {"unknown display", [](auto& task) { task.displayId = 4242; }, "display 4242 not found"},
      {"screenshot error",
       [](auto&) {
         scksim::setScreenshotCompletion({scksim::Completion::kError, "gone"});
       },
       shot + "Screenshot error: gone"},
      {"screenshot missing",
       [](auto&) {
         scksim::setScreenshotCompletion({scksim::Completion::kNothing, ""});
       },
       shot + "Unknown error"},
      {"frame mismatch", [](auto&) { scksim::setScreenshotImageSize(std::make_pair(99, 50)); },
       "capture frame mismatch: image 99x50, want 100x50"},
      {"bitmap context", [](auto&) { sim::setBitmapContextCreationFails(true); },
       "readback failed: Internal error: Failed to render CGImage into BGRA buffer"},
      {"window list refused",
       [this](auto&) {
         useWindowList();
         sim::setScreenCaptureAccess(false);
       },
       "cgwindowlist capture failed (screen recording permission?)"},
  };
  for (const Case& c : cases) {
    SetUp();
    CaptureRectTask task = request(0, 0, 100, 50);
    c.arrange(task);
    EXPECT_EQ(errorOf(capture(task)), c.expected) << c.name;
  }
  SetUp();
  sim::setScreenCaptureAccess(false);
  EXPECT_THAT(errorOf(capture(request(0, 0, 1, 1))), StartsWith(content + "Content unavailable: "));
}

TEST_F(CaptureWorker, TimingLinesOnlyWhileDebugging) {
  const char* line = "\\[vumo-screen-capture\\] %s \\+[0-9]+ms";
  auto lines = [&] {
    ::testing::internal::CaptureStderr();
    CaptureRectTask task = capture(request(0, 0, 2, 2));
    EXPECT_TRUE(std::holds_alternative<CaptureResult>(task.outcome)) << errorOf(task);
    std::istringstream in(::testing::internal::GetCapturedStderr());
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  EXPECT_TRUE(lines().empty());

  setenv("VUMO_SCREEN_CAPTURE_DEBUG", "", 1);
  auto sck = lines();
  const char* sckStages[] = {"shareable-content", "filter", "capture-image", "bgra-readback",
                             "done"};
  ASSERT_EQ(sck.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    char pattern[128];
    snprintf(pattern, sizeof pattern, line, sckStages[i]);
    EXPECT_THAT(sck[i], MatchesRegex(pattern));
  }
  useWindowList();
  auto windowList = lines();
  ASSERT_EQ(windowList.size(), 3u);
  EXPECT_THAT(windowList[0], HasSubstr(" capture-image +"));
  EXPECT_THAT(windowList[2], HasSubstr(" done +"));
}

TEST(TimingLine, WholeMillisecondsAndNeverNegative) {
  using namespace std::chrono;
  EXPECT_EQ(timing_line("filter", nanoseconds(12'999'999)), "[vumo-screen-capture] filter +12ms\n");
  EXPECT_EQ(timing_line("done", seconds(2) + milliseconds(5)),
            "[vumo-screen-capture] done +2005ms\n");
  EXPECT_EQ(timing_line("done", -milliseconds(3)), "[vumo-screen-capture] done +0ms\n");
}

TEST(ReadbackBgra, DrawsPremultipliedBlueGreenRedAlphaWithoutBlending) {
  sim::resetDesktop();
  StageTimer quiet(std::chrono::steady_clock::now(), false);
  // Half-transparent red, opaque green / transparent white, opaque blue.
  auto image = sim::createImage(2, 2, {0x80FF0000, 0xFF00FF00, 0x00FFFFFF, 0xFF0000FF});
  auto outcome = readback_bgra(image, std::nullopt, quiet);
  image.reset();
  auto* result = std::get_if<CaptureResult>(&outcome);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->data, (std::vector<uint8_t>{0, 0, 128, 128, 0, 255, 0, 255,  //
                                                0, 0, 0, 0, 255, 0, 0, 255}));
  EXPECT_EQ(sim::liveImageCount(), 0u);

  outcome = readback_bgra(sim::createImage(99, 50, {}), std::make_pair(100, 50), quiet);
  EXPECT_EQ(std::get<CaptureError>(outcome).message,
            "capture frame mismatch: image 99x50, want 100x50");
  EXPECT_EQ(sim::liveImageCount(), 0u);
}

}  // namespace
}  // namespace vumo::screen_capture
