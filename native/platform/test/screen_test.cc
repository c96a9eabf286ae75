#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "vumo/platform/display.h"
#include "vumo/platform/graphics.h"
#include "vumo/platform/screen_capture_kit.h"
#include "vumo/platform/sim_control.h"

namespace vumo::platform {
namespace {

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
  ASSERT_EQ(shareable->displays.size(), 1u);  // the idle desktop's one display
  EXPECT_EQ(shareable->displays[0]->displayID, 1u);

  auto filter = std::make_shared<const sck::ContentFilter>(
      shareable->displays[0], std::vector<std::shared_ptr<const sck::Window>>{});
  auto configuration = std::make_shared<sck::StreamConfiguration>();
  configuration->setWidth(3);
  configuration->setHeight(2);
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

  uint8_t bytes[2 * 3 * 4];
  auto space = colorSpaceCreateDeviceRGB();
  auto context = bitmapContextCreate(bytes, 3, 2, 8, 12, space.get(),
                                     kBitmapByteOrder32Little | kImageAlphaPremultipliedFirst);
  ASSERT_TRUE(context);
  contextSetBlendMode(*context, kBlendModeCopy);
  contextDrawImage(*context, {0, 0, 3, 2}, *image);
  uint32_t expected = sim::displayPatternPixel(1, 22, 41);  // last column, bottom row
  EXPECT_EQ(bytes[20], expected & 0xFF);
  EXPECT_EQ(bytes[21], (expected >> 8) & 0xFF);
  EXPECT_EQ(bytes[22], (expected >> 16) & 0xFF);
  EXPECT_EQ(bytes[23], 0xFF);
}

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

}  // namespace
}  // namespace vumo::platform
