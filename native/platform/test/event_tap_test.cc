// The simulated keyboard: trust, the tap chain, run loops and the session key state.
#include "vumo/platform/event_tap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../../testing/eventually.h"
#include "vumo/platform/accessibility.h"
#include "vumo/platform/sim_control.h"

namespace vumo::platform {
namespace {

// The tap callback writes these counters while the test thread reads them, so calls and lastType
// are atomic. Disable notices arrive here too, with the reason as the type.
struct TapLog {
  std::atomic<int> calls{0};
  std::atomic<uint32_t> lastType{0};
  bool swallow = false;
};

// Counts every delivery, keeps its type and answers nullptr to swallow the event. In the tests
// below, a swallowed event stops the older taps from hearing it and makes postKeyboardEvent return
// false.
KeyboardEvent* logTap(EventTapProxy, uint32_t type, KeyboardEvent* event, void* user) {
  auto* log = static_cast<TapLog*>(user);
  log->calls++;
  log->lastType = type;
  return log->swallow ? nullptr : event;
}

// Runs a thread whose run loop holds one tap until told to stop.
class TapThread {
 public:
  // The constructor spins until the thread has tried to make its tap, so port is set before the
  // caller reads it. Without trust, port comes back null and no source is added.
  TapThread(TapLog* log, EventMask mask = 0x1C00) {
    std::atomic<bool> ready{false};
    thread_ = std::thread([&, log, mask] {
      port = eventTapCreate(mask, logTap, log);
      if (port) {
        source = machPortCreateRunLoopSource(port);
        runLoopAddSource(runLoopGetCurrent(), source);
      }
      ready = true;
      while (!stop_) runLoopRunInMode(0.02, true);
      // The source is removed on the loop's own thread before that thread ends, so a finished run
      // loop keeps no tap.
      if (source) runLoopRemoveSource(runLoopGetCurrent(), source);
    });
    while (!ready) std::this_thread::yield();
  }
  // Each run-loop turn lasts at most 0.02 seconds, so the stop flag is seen within one turn and
  // the join returns promptly.
  ~TapThread() {
    stop_ = true;
    thread_.join();
  }
  EventTapPortRef port;
  RunLoopSourceRef source;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

KeyboardEvent key(uint32_t type, uint16_t keycode, EventFlags flags = 0) {
  KeyboardEvent event;
  event.type = type;
  event.keycode = keycode;
  event.flags = flags;
  return event;
}

// Creation fails without trust but still counts as an attempt. With no tap to stop it, the posted
// event passes.
TEST(SimEventTap, NoTapWithoutTrust) {
  sim::resetDesktop();
  TapLog log;
  EXPECT_EQ(eventTapCreate(0x1C00, logTap, &log), nullptr);
  EXPECT_EQ(sim::eventTapCreateAttempts(), 1u);
  EXPECT_TRUE(sim::postKeyboardEvent(key(kEventKeyDown, 0)));
}

// Four posts: both taps hear the first. The newer tap swallows the second, leaving older at 1. The
// third skips the disabled newer tap, so older reaches 2. The fourth finds no live tap, so
// posted[3].passed is true.
TEST(SimEventTap, NewestTapFirstAndASwallowEndsTheChain) {
  sim::resetDesktop();
  sim::setAccessibilityTrusted(true);
  TapLog older, newer;
  TapThread first(&older);
  TapThread second(&newer);
  ASSERT_TRUE(first.port && second.port);
  EXPECT_TRUE(sim::postKeyboardEvent(key(kEventKeyDown, 0)));
  EXPECT_EQ(older.calls, 1);
  EXPECT_EQ(newer.calls, 1);
  newer.swallow = true;
  EXPECT_FALSE(sim::postKeyboardEvent(key(kEventKeyUp, 0)));
  EXPECT_EQ(older.calls, 1);
  // Disabled and invalidated taps hear nothing.
  eventTapEnable(second.port, false);
  EXPECT_TRUE(sim::postKeyboardEvent(key(kEventKeyDown, 1)));
  EXPECT_EQ(newer.calls, 2);
  machPortInvalidate(first.port);
  EXPECT_FALSE(machPortIsValid(first.port));
  EXPECT_TRUE(sim::postKeyboardEvent(key(kEventKeyDown, 2)));
  EXPECT_EQ(older.calls, 2);
  auto posted = sim::takePostedKeyboardEvents();
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_FALSE(posted[1].passed);
  EXPECT_TRUE(posted[3].passed);
}

TEST(SimEventTap, DisabledTapsAreToldWhy) {
  sim::resetDesktop();
  sim::setAccessibilityTrusted(true);
  TapLog log;
  TapThread thread(&log);
  sim::disableEventTaps(kEventTapDisabledByTimeout);
  EXPECT_FALSE(eventTapIsEnabled(thread.port));
  // The notice reaches the callback on the tap's thread, not inside disableEventTaps, hence the
  // polling wait.
  EXPECT_TRUE(vumo::testing::eventually([&] { return log.calls != 0; }));
  EXPECT_EQ(log.lastType, kEventTapDisabledByTimeout);
}

// A live tap keeps only the events still on their way: each is let go once answered, passed or
// swallowed, and so are the notices of a disabled tap.
TEST(SimEventTap, AnsweredEventsAreLetGo) {
  sim::resetDesktop();
  sim::setAccessibilityTrusted(true);
  TapLog log;
  TapThread thread(&log);
  // Every third event is swallowed. calls is exact right after the loop, so each post is answered
  // before postKeyboardEvent returns.
  for (int i = 0; i < 500; ++i) {
    log.swallow = i % 3 == 0;
    sim::postKeyboardEvent(key(i % 2 ? kEventKeyUp : kEventKeyDown, 0));
  }
  EXPECT_EQ(log.calls, 500);
  EXPECT_EQ(sim::pendingEventTapDeliveries(), 0u);
  sim::disableEventTaps(kEventTapDisabledByTimeout);
  // The disable notice is the 501st delivery.
  EXPECT_TRUE(vumo::testing::eventually([&] { return log.calls == 501; }));
  EXPECT_TRUE(vumo::testing::eventually([] { return sim::pendingEventTapDeliveries() == 0; }));
}

TEST(SimEventTap, SessionKeyState) {
  sim::resetDesktop();
  sim::postKeyboardEvent(key(kEventKeyDown, 0, kEventFlagMaskShift));
  EXPECT_TRUE(eventSourceKeyState(0));
  EXPECT_EQ(eventSourceFlagsState(), kEventFlagMaskShift);
  // A flags-changed event toggles its key. A second one for key 56 releases it, and flags of 0
  // release key 60.
  sim::postKeyboardEvent(key(kEventFlagsChanged, 56, kEventFlagMaskShift));
  sim::postKeyboardEvent(key(kEventFlagsChanged, 60, kEventFlagMaskShift));
  EXPECT_TRUE(eventSourceKeyState(56) && eventSourceKeyState(60));
  sim::postKeyboardEvent(key(kEventFlagsChanged, 56, kEventFlagMaskShift));
  EXPECT_FALSE(eventSourceKeyState(56));
  sim::postKeyboardEvent(key(kEventFlagsChanged, 60, 0));
  EXPECT_FALSE(eventSourceKeyState(60));
  sim::postKeyboardEvent(key(kEventFlagsChanged, 57, kEventFlagMaskAlphaShift));
  EXPECT_FALSE(eventSourceKeyState(57));  // Caps Lock locks; the key itself is not held
  sim::setKeyState(0, false);
  EXPECT_FALSE(eventSourceKeyState(0));
  sim::resetDesktop();
  EXPECT_EQ(eventSourceFlagsState(), 0u);
  EXPECT_TRUE(sim::takePostedKeyboardEvents().empty());
}

TEST(SimEventTap, RunLoopWithoutSourcesFinishesAtOnce) {
  // With no sources, the loop returns kFinished at once instead of waiting out the five seconds.
  EXPECT_EQ(runLoopRunInMode(5, true), RunLoopRunResult::kFinished);
}

}  // namespace
}  // namespace vumo::platform
