// The global queue's pool, and the simulated frameworks that complete on it: one bounded set of
// threads for every call, work due later waiting in the pool, and a call that can get no thread
// failing as the framework's own error.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../testing/bounded_child.h"
#include "../../testing/eventually.h"
#include "../../testing/thread_gate.h"
#include "vumo/platform/accessibility.h"
#include "vumo/platform/application.h"
#include "vumo/platform/dispatch.h"
#include "vumo/platform/display.h"
#include "vumo/platform/http_client.h"
#include "vumo/platform/notification_center.h"
#include "vumo/platform/pasteboard.h"
#include "vumo/platform/screen_capture_kit.h"
#include "vumo/platform/sim_control.h"
#include "vumo/platform/sim_finder.h"

namespace vumo::platform {
namespace {

using namespace std::chrono_literals;
using vumo::testing::Gate;
using vumo::testing::threadCount;

// A loopback port that nobody listens on.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// From now on the pool starts a thread only while `startsLeft` is above zero, counting it down.
void startOnly(std::atomic<int>& startsLeft) {
  setGlobalQueueThreadStarter([&](std::function<void()>& body) {
    if (startsLeft.fetch_sub(1) <= 0) return false;
    std::thread(std::move(body)).detach();
    return true;
  });
}

// A framework call that completes later: `start` calls `done` once, with what came back.
struct StandIn {
  const char* name;
  std::function<void(std::function<void(std::string outcome)> done)> start;
  const char* refused;  // the outcome when no thread can be had for it
};

std::vector<StandIn> standIns() {
  auto screenshotFilter = std::make_shared<const sck::ContentFilter>(
      std::make_shared<const sck::Display>(sck::Display{1, {0, 0, 1440, 900}}),
      std::vector<std::shared_ptr<const sck::Window>>{});
  auto onePixel = std::make_shared<sck::StreamConfiguration>();
  onePixel->setWidth(1);
  onePixel->setHeight(1);
  onePixel->setSourceRect({0, 0, 0.5, 0.5});
  const std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/status";
  auto described = [](const std::optional<sck::Error>& error) {
    return error ? "error " + error->localizedDescription : std::string("ok");
  };
  return {
      {"shareable content",
       [=](auto done) {
         sck::getShareableContent(
             false, true, [=](auto, std::optional<sck::Error> error) { done(described(error)); });
       },
       "error Resource temporarily unavailable"},
      {"screenshot",
       [=](auto done) {
         sck::captureImage(screenshotFilter, onePixel,
                           [=](auto, std::optional<sck::Error> error) { done(described(error)); });
       },
       "error Resource temporarily unavailable"},
      {"notification request",
       [](auto done) {
         requestNotificationAuthorization(7, [=](bool granted, bool failed) {
           done(failed ? "failed" : granted ? "granted" : "denied");
         });
       },
       "failed"},
      {"notification settings",
       [](auto done) {
         getNotificationSettings([=](int64_t status) { done("status " + std::to_string(status)); });
       },
       "status -1"},
      {"application open",
       [](auto done) {
         openApplication("/nowhere/Vumo.app", [=](std::optional<std::string> error) {
           done(error == "Resource temporarily unavailable" ? *error : "launch refused");
         });
       },
       "Resource temporarily unavailable"},
      {"HTTP GET",
       [=](auto done) {
         startHttpGet({.url = url, .timeoutSeconds = 60}, [=](HttpResult result) {
           done(result.error ? result.error->localizedDescription() : "answered");
         });
       },
       "Resource temporarily unavailable"},
  };
}

void grantedDesktop() {
  sim::resetDesktop();
  sim::setScreenCaptureAccess(true);
}

// Far more calls than the pool has threads, each held in its completion: the process takes no
// more threads than the pool's limit, and once let go every call completes, once.
TEST(GlobalQueue, StandInsCompleteOnABoundedSetOfThreads) {
  grantedDesktop();
  const size_t limit = globalQueueThreadLimit();
  for (const StandIn& standIn : standIns()) {
    SCOPED_TRACE(standIn.name);
    const size_t before = threadCount();
    Gate gate;
    std::atomic<size_t> completed{0};
    const size_t calls = 3 * limit;
    for (size_t i = 0; i < calls; ++i) {
      standIn.start([&](std::string outcome) {
        EXPECT_NE(outcome, standIn.refused);
        gate.pass();
        ++completed;
      });
    }
    ASSERT_TRUE(vumo::testing::eventually([&] { return gate.waitingNow() > 0; }));
    EXPECT_LE(threadCount(), before + limit);
    gate.release();
    EXPECT_TRUE(vumo::testing::eventually([&] { return completed == calls; }));
  }
}

// The Finder's late copy waits in the pool, not on a sleeping thread of its own.
TEST(GlobalQueue, LateCopiesWaitWithoutAThreadEach) {
  grantedDesktop();
  sim::setAccessibilityTrusted(true);
  auto finder = sim::installFinder({.pid = 77, .copiedURLs = {"file:///a"}, .copyDelayMs = 300});
  const size_t limit = globalQueueThreadLimit();
  const size_t before = threadCount();
  const int64_t count = generalPasteboardChangeCount();
  for (size_t i = 0; i < 3 * limit; ++i) {
    ASSERT_EQ(axPerformAction(finder.copyItem, "AXPress"), AXError::Success);
  }
  EXPECT_LE(threadCount(), before + limit);
  EXPECT_TRUE(vumo::testing::eventually(
      [&] { return generalPasteboardChangeCount() == count + int64_t(3 * limit); }));
}

// One worker, so that work due at once (a loaded machine wakes late) runs one at a time and the
// order it is run in is the order it was due in; with several, it would only be started so.
TEST(GlobalQueue, WorkDueLaterRunsOnceDueInTheOrderDue) {
  int status = testing::runBounded([] {
    std::atomic<int> startsLeft{1};
    startOnly(startsLeft);
    std::mutex mutex;
    std::vector<int> ran;
    bool early = false;
    const auto start = std::chrono::steady_clock::now();
    for (int delay : {60, 20, 40, 20}) {
      std::function<void()> task = [&, delay] {
        std::lock_guard lock(mutex);
        ran.push_back(delay);
        // never before it is due
        early |= std::chrono::steady_clock::now() - start < std::chrono::milliseconds(delay);
      };
      if (!dispatchGlobalAfter(std::chrono::milliseconds(delay), task)) return false;
    }
    const bool all = vumo::testing::eventually([&] {
      std::lock_guard lock(mutex);
      return ran.size() == 4;
    });
    std::lock_guard lock(mutex);
    return all && !early && ran == std::vector<int>{20, 20, 40, 60};
  });
  EXPECT_EQ(status, 0) << vumo::testing::describeExit(status);
}

// Work due later is not left behind other work that the only idle worker takes: below its
// limit the pool starts a worker to watch for it, so that it runs while that work still holds
// its thread (which here waits for it).
TEST(GlobalQueue, WorkDueLaterRunsWhileTheIdleWorkerTakesOtherWork) {
  int status = testing::runBounded([] {
    std::atomic<int> startsLeft{4};
    startOnly(startsLeft);
    std::atomic<bool> warmed{false};
    std::function<void()> warm = [&] { warmed = true; };
    if (!dispatchGlobalAsync(warm) || !vumo::testing::eventually([&] { return warmed.load(); })) {
      return false;
    }
    // The one worker is idle now, looking for work or parked.
    std::atomic<bool> due{false};
    std::atomic<bool> released{false};
    std::function<void()> later = [&] { due = true; };
    std::function<void()> hold = [&] {
      vumo::testing::eventually([&] { return released.load(); });
    };
    if (!dispatchGlobalAfter(1ms, later) || !dispatchGlobalAsync(hold)) return false;
    const bool ranWhileHeld = vumo::testing::eventually([&] { return due.load(); }, 10s);
    released = true;
    return ranWhileHeld;
  });
  EXPECT_EQ(status, 0) << vumo::testing::describeExit(status);
}

// A task that throws ends neither its worker nor the process: the one worker goes on to the
// next task.
TEST(GlobalQueue, WhatATaskThrowsIsDropped) {
  int status = testing::runBounded([] {
    std::atomic<int> startsLeft{1};
    startOnly(startsLeft);
    std::function<void()> throws = [] { throw std::bad_alloc(); };
    std::atomic<bool> next{false};
    std::function<void()> after = [&] { next = true; };
    return dispatchGlobalAsync(throws) && dispatchGlobalAsync(after) &&
           vumo::testing::eventually([&] { return next.load(); });
  });
  EXPECT_EQ(status, 0) << vumo::testing::describeExit(status);
}

// With no thread to be had at all, each call fails at once, on the calling thread, with the
// system's reason, as the framework reports its errors. With the only worker busy, calls wait
// their turn and then complete as usual.
TEST(GlobalQueue, StandInsWithoutAThreadFailOrWaitTheirTurn) {
  grantedDesktop();
  sim::setAccessibilityTrusted(true);
  int status = testing::runBounded([] {
    // A child of fork starts with an empty pool.
    std::atomic<int> startsLeft{0};
    startOnly(startsLeft);
    bool ok = true;
    auto expect = [&](bool condition, const std::string& what) {
      if (!condition) std::fprintf(stderr, "failed: %s\n", what.c_str());
      ok = ok && condition;
    };
    const auto caller = std::this_thread::get_id();
    for (const StandIn& standIn : standIns()) {
      int calls = 0;
      std::string outcome;
      standIn.start([&](std::string got) {
        ++calls;
        outcome = got;
        expect(std::this_thread::get_id() == caller, std::string(standIn.name) + " on the caller");
      });
      expect(calls == 1 && outcome == standIn.refused, std::string(standIn.name) + ": " + outcome);
    }
    auto finder = sim::installFinder({.pid = 78, .copiedURLs = {"file:///a"}, .copyDelayMs = 2});
    expect(axPerformAction(finder.copyItem, "AXPress") == AXError::CannotComplete,
           "a late copy that cannot be arranged fails the press");

    startsLeft = 1;
    Gate gate;
    std::function<void()> hold = [&] { gate.pass(); };
    expect(dispatchGlobalAsync(hold), "the one worker starts");
    if (!vumo::testing::eventually([&] { return gate.waitingNow() == 1; })) return false;
    std::atomic<int> completed{0};
    const std::vector<StandIn> queued = standIns();
    for (const StandIn& standIn : queued) {
      standIn.start([&](std::string outcome) {
        expect(outcome != standIn.refused, std::string(standIn.name) + " waited: " + outcome);
        ++completed;
      });
    }
    const int64_t count = generalPasteboardChangeCount();
    expect(axPerformAction(finder.copyItem, "AXPress") == AXError::Success, "late copy queued");
    expect(completed == 0, "nothing completes while the worker is held");
    gate.release();
    expect(vumo::testing::eventually([&] {
             return completed == int(queued.size()) && generalPasteboardChangeCount() == count + 1;
           }),
           "everything completes once the worker is free");
    return ok;
  });
  EXPECT_EQ(status, 0) << vumo::testing::describeExit(status);
}

}  // namespace
}  // namespace vumo::platform
