/*
 * Tests authorization requests and status queries against a simulated notification center,
 * recording each settlement's value and thread. Settlements guards its vectors with a mutex and
 * lets the test block until a given count is reached. TearDown waits for the center to go idle, so
 * no completion outlives the fixture whose Settlements it writes into.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "notification_authorization.h"
#include "vumo/platform/notification_center.h"
#include "vumo/platform/sim_control.h"

namespace vumo::darwin {
namespace {

namespace p = vumo::platform;

// Collects settlements from whatever thread they come on.
struct Settlements {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> values;
  std::vector<std::thread::id> threads;

  void add(const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex);
    values.push_back(value);
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
  }
  void waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate form copes with spurious wakeups and with settlements that arrived before the
    // wait began.
    changed.wait(lock, [&] { return values.size() >= count; });
  }
};

class NotificationTest : public ::testing::Test {
 protected:
  void SetUp() override { p::sim::resetDesktop(); }
  void TearDown() override { p::sim::waitForNotificationCenterIdle(); }
  void request() {
    requestAuthorization(
        [this](bool granted) { settled.add(authorizationRequestResultValue(granted)); });
  }
  void status() {
    getAuthorizationStatus(
        [this](AuthorizationStatus s) { settled.add(authorizationStatusValue(s)); });
  }
  Settlements settled;
};

TEST(AuthorizationStatusValues, FrameworkStatusesMapToValues) {
  const struct {
    int64_t status;
    const char* value;
  } cases[] = {{0, "notDetermined"}, {1, "denied"},   {2, "authorized"}, {3, "provisional"},
               {4, "unknown"},       {99, "unknown"}, {-1, "unknown"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(authorizationStatusValue(authorizationStatusFromFramework(c.status)), c.value);
  }
}

TEST_F(NotificationTest, WithoutABundleIdentifierAnswersAtOnce) {
  request();
  status();
  ASSERT_EQ(settled.values, (std::vector<std::string>{"denied", "unknown"}));
  // Without a bundle identifier, both calls settle synchronously on the test thread, in call
  // order.
  EXPECT_EQ(settled.threads[0], std::this_thread::get_id());
}

TEST_F(NotificationTest, CenterAnswersOnItsOwnThreadAndOnlyOnceCounts) {
  p::sim::setMainBundleIdentifier("com.vumo.app");
  // Each completion is invoked twice, yet only three values arrive, because every second call is
  // dropped.
  p::sim::setNotificationCompletionCalls(2);
  request();
  settled.waitFor(1);
  // 7 is badge, sound and alert combined.
  EXPECT_EQ(p::sim::lastNotificationRequestOptions(), 7u);
  status();
  settled.waitFor(2);
  EXPECT_NE(settled.threads[0], std::this_thread::get_id());
  // The held completions, with their duplicates, run only after release; waiting for idle makes
  // sure all of them have finished before the values are read.
  p::sim::holdNotificationCompletions(true);
  request();
  p::sim::releaseNotificationCompletions();
  p::sim::waitForNotificationCenterIdle();
  // The lock is needed because completions write from the center's threads.
  std::lock_guard<std::mutex> lock(settled.mutex);
  EXPECT_EQ(settled.values, (std::vector<std::string>{"granted", "authorized", "granted"}));
}

TEST_F(NotificationTest, DeclinedOrFailedRequestsAreDenied) {
  p::sim::setMainBundleIdentifier("com.vumo.app");
  p::sim::setNotificationRequestAnswer(false, false);
  request();
  settled.waitFor(1);
  p::sim::setNotificationRequestAnswer(true, true);
  request();
  settled.waitFor(2);
  // Framework status 4 is reported as unknown.
  p::sim::setNotificationAuthorizationStatus(4);
  status();
  settled.waitFor(3);
  EXPECT_EQ(settled.values, (std::vector<std::string>{"denied", "denied", "unknown"}));
}

TEST_F(NotificationTest, ACompletionThatNeverComesLeavesItUnsettled) {
  p::sim::setMainBundleIdentifier("com.vumo.app");
  // With zero completion calls the callbacks never run, so after the center goes idle nothing has
  // settled.
  p::sim::setNotificationCompletionCalls(0);
  request();
  status();
  p::sim::waitForNotificationCenterIdle();
  std::lock_guard<std::mutex> lock(settled.mutex);
  EXPECT_TRUE(settled.values.empty());
}

}  // namespace
}  // namespace vumo::darwin
