/*
 * Tests of the simulated screen, checked against its known display pattern. Shareable content and
 * screenshots come back through completion handlers, each handing its result to a std::promise
 * that the test waits on. Pixels are checked by drawing an image into a BGRA bitmap context and
 * comparing with sim::displayPatternPixel. Every test first calls sim::resetDesktop, then grants
 * capture access or leaves it refused. The tests cover the refusal without permission, the
 * clipping of source rectangles to the displays, and oversized requests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <future>
#include <thread>

#include "vumo/platform/display.h"
#include "vumo/platform/graphics.h"
#include "vumo/platform/screen_capture_kit.h"
#include "vumo/platform/sim_control.h"

namespace vumo::platform {
namespace {

// A second completion would call set_value on a promise that already holds a value and throw, so
// the promise also checks that each completion arrives only once.
TEST(SimScreen, FrameworkCompletionsArriveOnceOnAnotherThread) {
  sim::resetDesktop();
  sim::setScreenCaptureAccess(true);
  std::promise<std::pair<std::thread::id, std::shared_ptr<const sck::ShareableContent>>> content;
  sck::getShareableContent(false, true, [&](auto result, auto error) {
    EXPECT_FALSE(error.has_value());
    content.set_value({std::this_thread::get_id(), result});
  });
  auto [contentThread, shareable] = content.get_future().get();
  EXPECT_NE(contentThread, std::this_thread::get_id());
  // A reset desktop has one display, with id 1.
  ASSERT_EQ(shareable->displays.size(), 1u);  // the idle desktop's one display
  EXPECT_EQ(shareable->displays[0]->displayID, 1u);

  auto filter = std::make_shared<const sck::ContentFilter>(
      shareable->displays[0], std::vector<std::shared_ptr<const sck::Window>>{});
  auto configuration = std::make_shared<sck::StreamConfiguration>();
  configuration->setWidth(3);
  configuration->setHeight(2);
  // At scale 2, 1.5 x 1 points are 3 x 2 pixels, matching the requested size, so no scaling
  // happens. The source covers display pixels 20–22 across and 40–41 down.
  configuration->setSourceRect({10, 20, 1.5, 1});  // points at scale 2
  std::promise<std::pair<std::thread::id, ImageRef>> shot;
  sck::captureImage(filter, configuration, [&](ImageRef image, auto error) {
    EXPECT_FALSE(error.has_value());
    shot.set_value({std::this_thread::get_id(), image});
  });
  auto [shotThread, image] = shot.get_future().get();
  EXPECT_NE(shotThread, std::this_thread::get_id());
  ASSERT_TRUE(image);
  EXPECT_EQ(imageGetWidth(*image), 3u);
  EXPECT_EQ(imageGetHeight(*image), 2u);

  // 2 rows of 3 pixels of 4 bytes, so a row is 12 bytes.
  uint8_t bytes[2 * 3 * 4];
  auto space = colorSpaceCreateDeviceRGB();
  // Little-endian 32-bit pixels with alpha first lie in memory as B, G, R, A.
  auto context = bitmapContextCreate(bytes, 3, 2, 8, 12, space.get(),
                                     kBitmapByteOrder32Little | kImageAlphaPremultipliedFirst);
  ASSERT_TRUE(context);
  // Copy mode replaces the buffer's bytes, which were never initialized, instead of blending the
  // image over them.
  contextSetBlendMode(*context, kBlendModeCopy);
  contextDrawImage(*context, {0, 0, 3, 2}, *image);
  // Memory row 1 is the bottom row, so that pixel starts at byte 12 + 2 * 4 = 20.
  uint32_t expected = sim::displayPatternPixel(1, 22, 41);  // last column, bottom row
  EXPECT_EQ(bytes[20], expected & 0xFF);
  EXPECT_EQ(bytes[21], (expected >> 8) & 0xFF);
  EXPECT_EQ(bytes[22], (expected >> 16) & 0xFF);
  EXPECT_EQ(bytes[23], 0xFF);
}

// After a reset, capture access is not granted. Both the window-list call and the capture kit
// refuse, and the refusal carries a description.
TEST(SimScreen, NothingIsCapturedWithoutThePermission) {
  sim::resetDesktop();
  EXPECT_FALSE(preflightScreenCaptureAccess());
  EXPECT_FALSE(windowListCreateImage({0, 0, 10, 10}, kWindowListOptionOnScreenOnly, kNullWindowID,
                                     kWindowImageBestResolution));
  std::promise<bool> refused;
  sck::getShareableContent(false, true, [&](auto content, auto error) {
    refused.set_value(!content && error && !error->localizedDescription.empty());
  });
  EXPECT_TRUE(refused.get_future().get());
}

// A screenshot of display 1 of `width` x `height` pixels of `source` (points), waited for.
std::pair<ImageRef, std::optional<sck::Error>> screenshot(size_t width, size_t height,
                                                          Rect source) {
  // The filter is built from a display made here, with id 1 and bounds 1440 x 900, rather than
  // from shareable content.
  auto display = std::make_shared<const sck::Display>(sck::Display{1, {0, 0, 1440, 900}});
  auto filter = std::make_shared<const sck::ContentFilter>(
      display, std::vector<std::shared_ptr<const sck::Window>>{});
  auto configuration = std::make_shared<sck::StreamConfiguration>();
  configuration->setWidth(width);
  configuration->setHeight(height);
  configuration->setSourceRect(source);
  std::promise<std::pair<ImageRef, std::optional<sck::Error>>> shot;
  sck::captureImage(filter, configuration, [&](ImageRef image, auto error) {
    shot.set_value({image, error});
  });
  return shot.get_future().get();
}

// 0xAARRGGBB of the image's pixel (column, row), through a bitmap context.
uint32_t pixelOf(const Image& image, size_t column, size_t row) {
  const size_t width = imageGetWidth(image);
  const size_t height = imageGetHeight(image);
  std::vector<uint8_t> bytes(width * height * 4);
  auto space = colorSpaceCreateDeviceRGB();
  auto context = bitmapContextCreate(bytes.data(), width, height, 8, width * 4, space.get(),
                                     kBitmapByteOrder32Little | kImageAlphaPremultipliedFirst);
  contextSetBlendMode(*context, kBlendModeCopy);
  contextDrawImage(*context, {0, 0, double(width), double(height)}, image);
  const uint8_t* p = &bytes[(row * width + column) * 4];
  // The bytes are B, G, R, A, and this reassembles them most significant first.
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

TEST(SimScreen, ScreenshotsTakeOnlyThePartOfTheSourceOnTheDisplay) {
  sim::resetDesktop();
  sim::setScreenCaptureAccess(true);
  // 4 pixels per point; the source runs 10 points past the right edge and 5 past the bottom.
  auto [image, error] = screenshot(80, 40, {1430, 895, 20, 10});
  ASSERT_TRUE(image) << error->localizedDescription;
  EXPECT_EQ(imageGetWidth(*image), 40u);
  EXPECT_EQ(imageGetHeight(*image), 20u);
  // Display pixels are half a point: the last column is the display's last one.
  EXPECT_EQ(pixelOf(*image, 0, 0), sim::displayPatternPixel(1, 2860, 1790));
  EXPECT_EQ(pixelOf(*image, 39, 19), sim::displayPatternPixel(1, 2879, 1799));

  // Off the display, and larger than the service makes, in pixels or in points.
  struct Case {
    size_t width, height;
    Rect source;
    const char* error;
  };
  // A source starting at x 1440 begins exactly at the right edge, and a NaN origin lies on no
  // display.
  for (const Case& c : {
           Case{10, 10, {1440, 0, 10, 10}, "outside the display"},
           Case{10, 10, {-20, -20, 10, 10}, "outside the display"},
           Case{10, 10, {std::nan(""), 0, 10, 10}, "outside the display"},
           Case{100000, 100000, {0, 0, 100, 100}, "too large"},
           Case{SIZE_MAX, SIZE_MAX, {0, 0, 1, 1}, "too large"},
       }) {
    auto [none, refusal] = screenshot(c.width, c.height, c.source);
    EXPECT_FALSE(none);
    ASSERT_TRUE(refusal) << c.error;
    EXPECT_NE(refusal->localizedDescription.find(c.error), std::string::npos)
        << refusal->localizedDescription;
  }
  // Refused captures leave no image alive; only the first screenshot, still held, counts.
  EXPECT_EQ(sim::liveImageCount(), 1u);  // the first image only
}

TEST(SimScreen, WindowListImagesCoverOnlyWhatTheDisplaysShow) {
  sim::resetDesktop();
  sim::setScreenCaptureAccess(true);
  // Display 1 is at the origin, 1440 x 900 at scale 2. Display 2 lies to its right, 800 x 600 at
  // scale 1.
  sim::setDisplays({{1, {0, 0, 1440, 900}, 2}, {2, {1440, 0, 800, 600}, 1}});
  auto image = [](Rect bounds) {
    return windowListCreateImage(bounds, kWindowListOptionOnScreenOnly, kNullWindowID,
                                 kWindowImageBestResolution);
  };
  // Past the left and top edges of the main display: what lies on it, at its scale.
  ImageRef corner = image({-100, -50, 110, 60});
  ASSERT_TRUE(corner);
  EXPECT_EQ(imageGetWidth(*corner), 20u);
  EXPECT_EQ(imageGetHeight(*corner), 20u);
  EXPECT_EQ(pixelOf(*corner, 0, 0), sim::displayPatternPixel(1, 0, 0));
  // Across both displays and below the second: the box around both parts.
  ImageRef across = image({1430, 590, 20, 100});
  ASSERT_TRUE(across);
  EXPECT_EQ(imageGetWidth(*across), 40u);
  EXPECT_EQ(imageGetHeight(*across), 200u);
  // Column 39 is point 1449, which is display 2's local x 9 at scale 1.
  EXPECT_EQ(pixelOf(*across, 39, 0), sim::displayPatternPixel(2, 9, 590));
  EXPECT_EQ(pixelOf(*across, 0, 199), sim::displayPatternPixel(1, 2860, 1379));
  // Nothing of the rectangle on any display: no image.
  EXPECT_FALSE(image({3000, 0, 10, 10}));
  EXPECT_FALSE(image({0, 900, 10, 10}));
}

}  // namespace
}  // namespace vumo::platform
