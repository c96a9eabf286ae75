#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../testing/eventually.h"
#include "../../testing/thread_gate.h"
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

// A loop of our own serving the main queue: each turn records itself, then drains once.
TEST(MainQueue, ADrainServesWhatWasQueuedWhenItBeganAndLeavesTheRestToTheNextTurn) {
  std::vector<std::string> order;
  bool woken = false;
  int token = MainQueue::bind([&] { woken = true; });  // every post here is on this thread
  // A chain posts its next link from inside the running task, while the drain runs.
  std::function<void(std::string, int)> chain = [&](std::string name, int more) {
    ASSERT_TRUE(MainQueue::runAsync([&, name, more] {
      order.push_back(name + std::to_string(more));
      if (more > 0) chain(name, more - 1);
    }));
  };
  chain("a", 2);
  chain("b", 1);
  for (int turn = 0; woken && turn < 10; ++turn) {
    woken = false;
    order.push_back("turn");
    MainQueue::drain();
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"turn", "a2", "b1", "turn", "a1", "b0", "turn", "a0"}));
  EXPECT_FALSE(woken);
  MainQueue::unbind(token);
}

TEST(MainQueue, ThreadsHoppingBackToBackGetOneHopEachPerTurn) {
  constexpr int kThreads = 4;
  constexpr int kHops = 200;
  std::mutex mutex;
  std::condition_variable wake;
  bool woken = false;
  int token = MainQueue::bind([&] {
    std::lock_guard<std::mutex> lock(mutex);
    woken = true;
    wake.notify_one();
  });
  std::atomic<int> finished{0};
  int ranThisTurn = 0;
  int mostInATurn = 0;
  int ran = 0;
  std::vector<std::thread> hoppers;
  for (int t = 0; t < kThreads; ++t) {
    hoppers.emplace_back([&] {
      for (int i = 0; i < kHops; ++i) {
        if (!MainQueue::runSync([&] { ++ranThisTurn; })) ADD_FAILURE() << "hop not served";
      }
      if (++finished == kThreads) {
        std::lock_guard<std::mutex> lock(mutex);
        wake.notify_one();
      }
    });
  }
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait(lock, [&] { return woken || finished == kThreads; });
      if (!woken) break;
      woken = false;
    }
    ranThisTurn = 0;
    MainQueue::drain();
    ran += ranThisTurn;
    mostInATurn = std::max(mostInATurn, ranThisTurn);
  }
  for (auto& hopper : hoppers) hopper.join();
  EXPECT_EQ(ran, kThreads * kHops);
  // Each thread waits for its hop before posting the next, so a turn serves at most one each.
  EXPECT_LE(mostInATurn, kThreads);
  MainQueue::unbind(token);
}

TEST(MainQueue, UnbindReleasesAWaiterWhoseTaskTheRunningDrainHasTakenButNotRun) {
  for (bool byTheRunningTask : {true, false}) {
    SCOPED_TRACE(byTheRunningTask ? "unbound by the running task" : "unbound by another thread");
    std::atomic<int> posts{0};
    int token = MainQueue::bind([&] { ++posts; });
    testing::Gate gate;
    ASSERT_TRUE(MainQueue::runAsync([&] {
      if (byTheRunningTask) {
        MainQueue::unbind(token);
      } else {
        gate.pass();
      }
    }));
    std::atomic<int> answer{-1};
    std::thread waiter(
        [&] { answer = MainQueue::runSync([] { ADD_FAILURE() << "ran after unbind"; }); });
    // Both tasks are queued before the drain begins, so it takes both into its batch.
    ASSERT_TRUE(testing::eventually([&] { return posts == 2; }));
    std::thread unbinder;
    if (!byTheRunningTask) {
      unbinder = std::thread([&] {
        EXPECT_TRUE(testing::eventually([&] { return gate.waitingNow() == 1; }));
        MainQueue::unbind(token);
        // Released while the first task still holds the loop.
        EXPECT_TRUE(testing::eventually([&] { return answer != -1; }));
        gate.release();
      });
    }
    MainQueue::drain();
    waiter.join();
    if (unbinder.joinable()) unbinder.join();
    EXPECT_EQ(answer, 0);
    EXPECT_FALSE(MainQueue::isBound());
  }
}

}  // namespace
}  // namespace vumo::platform
