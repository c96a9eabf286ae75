#include "vumo/platform/program_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "../../testing/bounded_child.h"
#include "../../testing/eventually.h"
#include "../../testing/thread_gate.h"
#include "vumo/platform/dispatch.h"

namespace vumo::platform {
namespace {

using vumo::testing::Gate;
using vumo::testing::threadCount;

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

// Once done, work still on its way is waited for: a main-queue task for later, an answer due
// later on a system queue, one running now that posts back. Work due beyond the grace is not.
TEST(ProgramLoop, WorkLeftOnceDoneRunsWithinTheGrace) {
  for (auto clock : {EventLoop::Clock::kReal, EventLoop::Clock::kVirtual}) {
    SCOPED_TRACE(clock == EventLoop::Clock::kReal ? "real" : "virtual");
    int status = testing::runBounded([clock] {
      EventLoop loop(clock);
      std::atomic<bool> done{false};
      std::vector<std::string> seen;  // main queue only
      loop.async([&] { done = true; });
      loop.asyncAfter(0.02, [&] { seen.push_back("later"); });
      loop.runInBackground([&] { loop.async([&] { seen.push_back("answer"); }); }, 0.05);
      loop.runInBackground([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        loop.async([&] { seen.push_back("running"); });
      });
      loop.asyncAfter(3600, [&] { seen.push_back("beyond"); });
      loop.run([&] { return done.load(); }, 30);
      std::sort(seen.begin(), seen.end());
      return seen == std::vector<std::string>{"answer", "later", "running"} && loop.now() < 60;
    });
    EXPECT_EQ(status, 0) << vumo::testing::describeExit(status);
  }
}

// Work that never returns holds the loop for the grace only. Virtual time stands still while
// work is in flight, so on that clock the grace is kept in real time.
TEST(ProgramLoop, WorkThatNeverReturnsHoldsTheLoopOnlyForTheGraceOnceDone) {
  for (auto clock : {EventLoop::Clock::kReal, EventLoop::Clock::kVirtual}) {
    SCOPED_TRACE(clock == EventLoop::Clock::kReal ? "real" : "virtual");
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
      const auto start = std::chrono::steady_clock::now();
      loop.run([&] { return done.load(); }, 0.2);
      EXPECT_TRUE(later);
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
      {
        std::lock_guard lock(mutex);
        release = true;
      }
      wake.notify_all();
    }  // the loop's end still waits for its work
  }
}

// Background work started now, and work that comes due at one moment: far more pieces than the
// pool has threads, all held up together, take no more threads than the pool's limit; the rest
// wait their turn, and all of it runs.
TEST(ProgramLoop, BackgroundWorkRunsOnABoundedSetOfThreads) {
  const size_t limit = globalQueueThreadLimit();
  for (double delay : {0.0, 1.0}) {
    SCOPED_TRACE(delay);
    const size_t before = threadCount();
    EventLoop loop(EventLoop::Clock::kVirtual);
    Gate gate;
    std::atomic<size_t> ran{0};
    size_t during = 0;
    for (size_t i = 0; i < 4 * limit; ++i) {
      loop.runInBackground(
          [&] {
            gate.pass();
            ++ran;
          },
          delay);
    }
    // Runs once the work due at `delay` has been handed out.
    loop.asyncAfter(delay, [&] {
      during = threadCount();
      gate.release();
    });
    loop.run();
    EXPECT_LE(during, before + limit);
    EXPECT_EQ(ran.load(), 4 * limit);
  }
}

// Work that never returns holds only its own thread: with one thread short of the limit held,
// the rest of the work still gets done.
TEST(ProgramLoop, WorkThatBlocksLeavesTheOtherThreadsWorking) {
  const size_t limit = globalQueueThreadLimit();
  Gate gate;
  {
    EventLoop loop(EventLoop::Clock::kReal);
    for (size_t i = 0; i + 1 < limit; ++i) loop.runInBackground([&] { gate.pass(); });
    ASSERT_TRUE(vumo::testing::eventually([&] { return gate.waitingNow() == int(limit) - 1; }));
    std::atomic<int> done{0};
    for (int i = 0; i < 200; ++i) {
      loop.runInBackground([&] { loop.async([&] { ++done; }); });
    }
    loop.run([&] { return done.load() == 200; }, 0);
    EXPECT_EQ(done.load(), 200);
    gate.release();
  }  // the loop's end waits for the blocked work, now let go
}

// A process that may start no more threads (no stack for one fits in what is left of its
// address space) still does its background work, on the loop's own thread, instead of aborting.
// A stack kept from a thread of the parent could still serve: then the work runs there.
TEST(ProgramLoop, WorkForWhichNoThreadCanBeStartedRunsOnTheMainQueue) {
  int status = testing::runBounded(
      [] {
        EventLoop loop(EventLoop::Clock::kVirtual);
        std::mutex mutex;
        std::vector<std::string> seen;
        auto note = [&](const char* what) {
          std::lock_guard lock(mutex);
          seen.push_back(what);
        };
        loop.runInBackground([&] { note("now"); });
        loop.runInBackground([&] { note("later"); }, 5);
        loop.async([&] { note("main"); });
        loop.run();
        std::sort(seen.begin(), seen.end());
        // Work the pool cannot take is handed back.
        std::function<void()> task = [] {};
        bool refusedAndKept = dispatchGlobalAsync(task) || task;
        return refusedAndKept && seen == std::vector<std::string>{"later", "main", "now"};
      },
      size_t{1} << 20);
  EXPECT_EQ(status, 0) << vumo::testing::describeExit(status);
}

// Background work that throws (short of memory) is over all the same: the loop goes on to what
// is due later and ends, instead of waiting for it for ever.
TEST(ProgramLoop, BackgroundWorkThatThrowsIsOverAllTheSame) {
  int status = testing::runBounded(
      [] {
        EventLoop loop(EventLoop::Clock::kVirtual);
        loop.runInBackground([] { throw std::bad_alloc(); });
        bool later = false;
        loop.asyncAfter(5, [&] { later = true; });
        loop.run();
        return later;
      },
      size_t{256} << 20, 10);
  EXPECT_EQ(status, 0) << vumo::testing::describeExit(status);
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
