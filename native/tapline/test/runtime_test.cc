// The shared runtime with its real threads: one per process, torn down with its last holder.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <new>
#include <thread>

#include "../../testing/eventually.h"
#include "tapline/hotkey/guard.h"
#include "tapline/hotkey/record.h"
#include "tapline/platform/macos/mod.h"
#include "vumo/platform/accessibility.h"
#include "vumo/platform/event_tap.h"
#include "vumo/platform/sim_control.h"

namespace tapline {
namespace {

namespace p = vumo::platform;
using namespace std::chrono_literals;

// Linux keeps 15 bytes of a thread's name.
constexpr const char* kSupervisorComm = "tapline-supervi";

int threads_named(const std::string& name) {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) count++;
  }
  closedir(dir);
  return count;
}

using vumo::testing::eventually;
using vumo::testing::kPatience;

class CountingHandler : public KeyHandler {
 public:
  CountingHandler(std::shared_ptr<std::atomic<int>> calls, bool answer)
      : calls_(std::move(calls)), answer_(answer) {}
  bool handle(const KeyEvent&) override {
    (*calls_)++;
    return answer_;
  }

 private:
  std::shared_ptr<std::atomic<int>> calls_;
  bool answer_;
};

TEST(Dispatcher, OffersEveryLiveEntryInOrderAndOrsTheAnswers) {
  auto [tx, rx] = channel<HandlerEntry>();
  Dispatcher dispatcher(std::move(rx));
  auto first = std::make_shared<std::atomic<int>>(0);
  auto second = std::make_shared<std::atomic<int>>(0);
  auto owner1 = std::make_shared<OwnerToken>();
  auto owner2 = std::make_shared<OwnerToken>();
  tx.send({std::make_unique<CountingHandler>(first, true), owner1});
  tx.send({std::make_unique<CountingHandler>(second, false), owner2});
  KeyEvent event{Key::of(kind::A), 0, KeyState::Down, false};
  EXPECT_TRUE(dispatcher.dispatch(event));
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(*second, 1);  // no short-circuit
  owner1.reset();
  EXPECT_FALSE(dispatcher.dispatch(event));
  EXPECT_EQ(dispatcher.entry_count(), 1u);
  EXPECT_EQ(*first, 1);
  tx.reset();  // a disconnected registration channel is no error
  EXPECT_FALSE(dispatcher.dispatch(event));
  EXPECT_EQ(*second, 3);
}

// A thread of the runtime whose body throws (out of memory) ends as if it had returned, and is
// joined as usual, instead of ending the process.
TEST(ThreadHandle, ABodyThatThrowsEndsItsThreadOnly) {
  ThreadHandle thread =
      ThreadHandle::spawn("tapline-test", "spawn test thread", [] { throw std::bad_alloc(); });
  EXPECT_TRUE(vumo::testing::eventually([&] { return thread.finished(); }));
  thread.join();
  EXPECT_FALSE(thread.joinable());
}

TEST(Runtime, RefreshWithoutRuntimeStartsNothing) {
  refresh_permissions();
  EXPECT_EQ(threads_named("tapline-tap"), 0);
  EXPECT_EQ(threads_named(kSupervisorComm), 0);
}

TEST(Runtime, SharedByRegistrationsAndGoneWithTheLast) {
  p::sim::resetDesktop();
  Registration one =
      register_handler(std::get<Hotkey>(parse_hotkey("Space")), Suppression::Swallow);
  Registration two = register_handler(std::get<Hotkey>(parse_hotkey("Space")), Suppression::Pass);
  EXPECT_EQ(one.runtime, two.runtime);
  EXPECT_EQ(threads_named("tapline-tap"), 1);
  EXPECT_EQ(threads_named(kSupervisorComm), 1);
  EXPECT_EQ(one.guard->status(), 1);

  // Trust arrives: the first probe slot starts the tap, and both handlers see the key.
  p::sim::setAccessibilityTrusted(true);
  refresh_permissions();
  ASSERT_TRUE(eventually([&] { return one.guard->status() == 0; }));
  p::KeyboardEvent space;
  space.keycode = 49;
  EXPECT_FALSE(p::sim::postKeyboardEvent(space));
  EXPECT_EQ(one.events_rx.recvTimeout(kPatience).status, RecvStatus::kValue);
  EXPECT_EQ(two.events_rx.recvTimeout(kPatience).status, RecvStatus::kValue);

  space.type = p::kEventKeyUp;
  EXPECT_FALSE(p::sim::postKeyboardEvent(space));  // its press was swallowed

  std::weak_ptr<Runtime> weak = one.runtime;
  one = Registration{};
  EXPECT_FALSE(weak.expired());
  two = Registration{};  // the teardown runs here and joins both threads
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(threads_named("tapline-tap"), 0);
  EXPECT_EQ(threads_named(kSupervisorComm), 0);
  EXPECT_EQ(p::sim::liveEventTapCount(), 0u);
  space.type = p::kEventKeyDown;
  EXPECT_TRUE(p::sim::postKeyboardEvent(space));
  space.type = p::kEventKeyUp;
  EXPECT_TRUE(p::sim::postKeyboardEvent(space));

  // A later registration starts afresh, silent at first.
  Registration three = register_handler(std::get<Hotkey>(parse_hotkey("A")), Suppression::Pass);
  EXPECT_EQ(three.guard->status(), 1);
  EXPECT_EQ(threads_named("tapline-tap"), 1);
}

TEST(Runtime, EveryEndOfARecordingGivesBackItsCountOnce) {
  p::sim::resetDesktop();
  // Dropped before any pump ran, as when wrapping the JavaScript object fails.
  RecordingRegistration abandoned = register_recording();
  EXPECT_EQ(active_recordings.load(), 1u);
  abandoned = RecordingRegistration{};
  EXPECT_EQ(active_recordings.load(), 0u);

  // Finished by the user, then cancelled: one decrement only.
  p::sim::setAccessibilityTrusted(true);
  RecordingRegistration finished = register_recording();
  EXPECT_EQ(active_recordings.load(), 1u);
  ASSERT_TRUE(eventually([&] { return finished.guard->status() == 0; }));
  p::KeyboardEvent escape;
  escape.keycode = 53;
  EXPECT_FALSE(p::sim::postKeyboardEvent(escape));
  EXPECT_EQ(active_recordings.load(), 0u);
  auto last = finished.events_rx.recvTimeout(kPatience);
  ASSERT_EQ(last.status, RecvStatus::kValue);
  EXPECT_EQ(last.value->kind, RecordingEvent::Kind::Cancelled);
  EXPECT_EQ(finished.events_rx.recvTimeout(kPatience).status, RecvStatus::kDisconnected);
  finished.guard.reset();
  EXPECT_EQ(active_recordings.load(), 0u);
}

// The finishing key ends the recording, whose pump then ends the runtime while the tap thread
// may still be inside the callback for that key. The simulated tap holds the callback's answer
// until the runtime's teardown had every chance to remove the tap: the key must stay
// swallowed all the same, and so must its release, which comes after the runtime has gone.
TEST(Runtime, TeardownLetsTheRunningCallbackAnswerAndSwallowsTheRelease) {
  p::sim::resetDesktop();
  p::sim::setAccessibilityTrusted(true);
  RecordingRegistration recording = register_recording();
  ASSERT_TRUE(eventually([&] { return recording.guard->status() == 0; }));
  std::weak_ptr<Runtime> runtime = recording.runtime;
  std::optional<RecordingGuard> guard = std::move(recording.guard);
  recording.guard.reset();
  std::thread pump([registration = std::move(recording)]() mutable {
    recording_pump(std::move(registration), [](const RecordingEvent&) {});
  });
  recording = RecordingRegistration{};  // the pump is the runtime's only holder

  p::sim::takePostedKeyboardEvents();
  p::KeyboardEvent escape;
  escape.keycode = 53;
  p::sim::holdNextTapAnswer();
  std::thread poster([&] { p::sim::postKeyboardEvent(escape); });
  ASSERT_TRUE(eventually([] { return p::sim::tapAnswerHeld(); }));
  // The callback has answered; the recording has finished and its pump lets the runtime go.
  ASSERT_TRUE(eventually([&] { return runtime.expired(); }));
  eventually([] { return p::sim::liveEventTapCount() == 0; }, 300ms);
  p::sim::releaseTapAnswer();
  poster.join();

  escape.type = p::kEventKeyUp;
  p::sim::postKeyboardEvent(escape);
  pump.join();  // the teardown has run on the pump
  auto posted = p::sim::takePostedKeyboardEvents();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_FALSE(posted[0].passed) << "Escape down reached the application";
  EXPECT_FALSE(posted[1].passed) << "Escape up reached the application";
  EXPECT_EQ(p::sim::liveEventTapCount(), 0u);
  EXPECT_EQ(threads_named("tapline-tap"), 0);
  EXPECT_EQ(threads_named(kSupervisorComm), 0);
}

}  // namespace
}  // namespace tapline
