#include "../src/scroll_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vumo/platform/accessibility.h"
#include "vumo/platform/sim_control.h"

namespace vumo_scroll_input {
namespace {

namespace p = vumo::platform;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

class ScrollInput : public ::testing::Test {
 protected:
  void SetUp() override { p::sim::resetDesktop(); }
  void TearDown() override { p::sim::resetDesktop(); }
};

// Nothing may create the shared source before trust is granted (declared first, so that this
// holds also when the whole binary runs in one process).
TEST_F(ScrollInput, UntrustedPostsNothingAndCreatesNoSource) {
  EXPECT_FALSE(is_scroll_input_available());
  EXPECT_FALSE(move_pointer({10, 20, 2}));
  EXPECT_FALSE(post_scroll_wheel({10, 20, 3}));
  EXPECT_TRUE(p::sim::postedEvents().empty());
  EXPECT_EQ(p::sim::eventSourcesCreated(), 0u);
}

TEST_F(ScrollInput, ValueChecksAnswerFalseBeforeTrust) {
  p::sim::setAccessibilityTrusted(true);
  const PointerMoveOptions badMoves[] = {
      {kNaN, 0, 1}, {0, kInf, 1}, {-kInf, 0, 1}, {0, 0, 0}, {0, 0, -1}, {0, 0, kNaN}, {0, 0, kInf},
  };
  for (const auto& move : badMoves) {
    EXPECT_FALSE(move_pointer(move)) << move.x << "," << move.y << " @" << move.scaleFactor;
  }
  const ScrollWheelOptions badScrolls[] = {{0, 0, 0}, {kNaN, 0, 1}, {0, kInf, -1}};
  for (const auto& scroll : badScrolls) {
    EXPECT_FALSE(post_scroll_wheel(scroll)) << scroll.x << "," << scroll.y << " " << scroll.lines;
  }
  EXPECT_TRUE(p::sim::postedEvents().empty());
}

TEST_F(ScrollInput, PointerMovePostsAtThePointUnscaled) {
  p::sim::setAccessibilityTrusted(true);
  ASSERT_TRUE(move_pointer({120.5, -40, 2}));
  auto posted = p::sim::postedEvents();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].tap, p::kHIDEventTap);
  EXPECT_EQ(posted[0].event.type, p::kEventTypeMouseMoved);
  EXPECT_EQ(posted[0].event.mouseButton, p::kMouseButtonLeft);
  EXPECT_EQ(posted[0].event.x, 120.5);
  EXPECT_EQ(posted[0].event.y, -40);
}

TEST_F(ScrollInput, ScrollPostsNegatedLinesAtThePoint) {
  p::sim::setAccessibilityTrusted(true);
  p::sim::setPointerLocation(1, 1);
  const std::pair<int32_t, int32_t> cases[] = {
      {3, -3}, {-2, 2}, {kMax, -kMax}, {kMin, kMax}, {kMin + 1, kMax}};
  for (auto [lines, wheel] : cases) {
    ASSERT_TRUE(post_scroll_wheel({300, 400, lines}));
    auto event = p::sim::postedEvents().back().event;
    EXPECT_EQ(event.wheel1, wheel) << lines;
    EXPECT_EQ(event.type, p::kEventTypeScrollWheel);
    EXPECT_EQ(event.scrollUnits, p::kScrollEventUnitLine);
    EXPECT_EQ(event.wheelCount, 1u);
    EXPECT_EQ(event.x, 300);
    EXPECT_EQ(event.y, 400);
  }
}

TEST_F(ScrollInput, OneSharedSourceWithoutSuppression) {
  p::sim::setAccessibilityTrusted(true);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(move_pointer({1, 2, 1}));
    ASSERT_TRUE(post_scroll_wheel({1, 2, 1}));
  }
  EXPECT_EQ(p::sim::eventSourcesCreated(), 1u);
  auto posted = p::sim::postedEvents();
  ASSERT_EQ(posted.size(), 10u);
  for (const auto& e : posted) EXPECT_EQ(e.event.sourceId, shared_event_source().id);
  auto source = p::sim::eventSource(shared_event_source().id);
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->stateId, p::kEventSourceStateHIDSystem);
  EXPECT_EQ(source->suppressionInterval, 0.0);
}

TEST_F(ScrollInput, EventCreationFailureAnswersFalse) {
  p::sim::setAccessibilityTrusted(true);
  p::sim::setEventCreationFails(true);
  EXPECT_FALSE(move_pointer({1, 2, 1}));
  EXPECT_FALSE(post_scroll_wheel({1, 2, 1}));
  EXPECT_TRUE(p::sim::postedEvents().empty());
}

}  // namespace
}  // namespace vumo_scroll_input
