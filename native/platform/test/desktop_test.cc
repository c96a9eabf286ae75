#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "vumo/platform/accessibility.h"
#include "vumo/platform/appkit.h"
#include "vumo/platform/dispatch.h"
#include "vumo/platform/sim_control.h"
#include "vumo/platform/workspace.h"

namespace vumo::platform {
namespace {

TEST(SimDesktop, ResetReturnsToTheIdleDesktop) {
  sim::setAccessibilityTrusted(true);
  sim::addRunningApplication({.processIdentifier = 42, .bundleIdentifier = "com.apple.finder"});
  sim::setFrontmostApplication(42);
  sim::addWindow({.windowNumber = 7});
  sim::attachView(0x1000, 7);
  ASSERT_TRUE(frontmostApplication().has_value());
  EXPECT_TRUE(frontmostApplication()->active);
  ASSERT_EQ(windowForView(0x1000)->windowNumber, 7);

  sim::resetDesktop();
  EXPECT_FALSE(axIsProcessTrusted());
  EXPECT_FALSE(frontmostApplication().has_value());
  EXPECT_TRUE(runningApplications().empty());
  EXPECT_FALSE(windowForView(0x1000).has_value());
}

TEST(MainQueue, SynchronousHopFailsWithoutALoopAndWakesWaitersOnUnbind) {
  std::thread([] { EXPECT_FALSE(MainQueue::runSync([] {})); }).join();

  int token = MainQueue::bind([] {});  // a loop that never drains
  ASSERT_NE(token, 0);
  bool result = true;
  std::thread waiter([&] { result = MainQueue::runSync([] { ADD_FAILURE() << "must not run"; }); });
  // Whether the hop was queued before the loop went away or not, the waiter returns false.
  MainQueue::unbind(token);
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(MainQueue::isBound());
}

TEST(MainQueue, DrainRunsQueuedTasksOnTheLoopThread) {
  int token = MainQueue::bind([] {});
  bool ran = false;
  std::thread poster([&] { EXPECT_TRUE(MainQueue::runSync([&] { ran = isMainThread(); })); });
  while (!ran) {
    MainQueue::drain();
    std::this_thread::yield();
  }
  poster.join();
  EXPECT_TRUE(ran);
  MainQueue::unbind(token);
}

TEST(MainQueue, ATaskThatThrowsNeverLeavesDrainAndReachesItsWaiter) {
  int token = MainQueue::bind([] {});
  ASSERT_TRUE(MainQueue::runAsync([] { throw std::runtime_error("dropped"); }));
  std::string caught;
  std::atomic<bool> answered{false};
  std::thread poster([&] {
    try {
      MainQueue::runSync([] { throw std::runtime_error("task failed"); });
    } catch (const std::runtime_error& error) {
      caught = error.what();
    }
    answered = true;
  });
  // Neither task's exception leaves drain(); the synchronous one is thrown on its waiter.
  while (!answered) {
    EXPECT_NO_THROW(MainQueue::drain());
    std::this_thread::yield();
  }
  poster.join();
  EXPECT_EQ(caught, "task failed");
  MainQueue::unbind(token);
}

}  // namespace
}  // namespace vumo::platform
