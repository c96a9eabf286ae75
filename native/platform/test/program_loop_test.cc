#include "vumo/platform/program_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vumo::platform {
namespace {

using ::testing::ElementsAre;

TEST(ProgramLoop, VirtualTimeRunsTimersInOrderAndWaitsForBackgroundWork) {
  EventLoop loop(EventLoop::Clock::kVirtual);
  std::vector<std::string> seen;
  auto note = [&](std::string what) {
    seen.push_back(what + "@" + std::to_string(int(loop.now())));
  };
  auto mainThread = std::this_thread::get_id();
  loop.asyncAfter(25, [&] { note("watchdog"); });
  loop.asyncAfter(5, [&] { note("limit"); });
  // Background work at t=3 posts back to the main queue from its own thread.
  loop.runInBackground(
      [&] {
        EXPECT_NE(std::this_thread::get_id(), mainThread);
        loop.async([&] { note("completion"); });
      },
      3);
  loop.async([&] { note("first"); });
  loop.run();
  EXPECT_THAT(seen, ElementsAre("first@0", "completion@3", "limit@5", "watchdog@25"));
}

TEST(ProgramLoop, CancelledWorkItemsNeitherRunNorKeepTheLoopWaiting) {
  EventLoop loop(EventLoop::Clock::kReal);  // would wait an hour if the item still counted
  auto item = std::make_shared<WorkItem>([] { ADD_FAILURE() << "cancelled item ran"; });
  loop.asyncAfter(3600, item);
  bool ran = false;
  loop.async([&] {
    item->cancel();
    ran = true;
  });
  loop.run();
  EXPECT_TRUE(ran);
  EXPECT_LT(loop.now(), 60);
}

TEST(ProgramLoop, WorkThatNeverReturnsIsNotWaitedForOnceDone) {
  for (auto clock : {EventLoop::Clock::kReal, EventLoop::Clock::kVirtual}) {
    std::mutex mutex;
    std::condition_variable wake;
    bool release = false;
    {
      EventLoop loop(clock);
      std::atomic<bool> done{false};
      loop.runInBackground([&] {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return release; });
      });
      loop.async([&] { done = true; });
      bool later = false;  // timers still run once done, on either clock
      loop.asyncAfter(0.01, [&] { later = true; });
      loop.run([&] { return done.load(); });
      EXPECT_TRUE(later);
      {
        std::lock_guard lock(mutex);
        release = true;
      }
      wake.notify_all();
    }  // the loop's end still waits for its work
  }
}

TEST(ProgramLoop, GroupNotifiesOnceEmptyOrAtOnceWhenAlreadyEmpty) {
  EventLoop loop(EventLoop::Clock::kVirtual);
  DispatchGroup group;
  int notified = 0;
  group.notify(loop, [&] { ++notified; });
  loop.run();
  EXPECT_EQ(notified, 1);

  group.enter();
  group.enter();
  group.notify(loop, [&] { notified += 10; });
  loop.runInBackground([&] { group.leave(); }, 1);
  loop.runInBackground([&] { group.leave(); }, 2);
  loop.run();
  EXPECT_EQ(notified, 11);
}

TEST(ProgramLoop, GroupWaitReturnsWhenEmptyOrAtTheTimeout) {
  DispatchGroup group;
  EXPECT_TRUE(group.wait(std::chrono::seconds(0)));
  group.enter();
  EXPECT_FALSE(group.wait(std::chrono::milliseconds(10)));
  std::thread leaver([&] { group.leave(); });
  EXPECT_TRUE(group.wait(std::chrono::seconds(60)));
  leaver.join();
}

}  // namespace
}  // namespace vumo::platform
