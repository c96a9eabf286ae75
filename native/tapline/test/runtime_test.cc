// The shared runtime with its real threads: one per process, torn down with its last holder.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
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

  std::weak_ptr<Runtime> weak = one.runtime;
  one = Registration{};
  EXPECT_FALSE(weak.expired());
  auto start = std::chrono::steady_clock::now();
  two = Registration{};  // the teardown runs here
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(eventually(
      [] { return threads_named("tapline-tap") == 0 && threads_named(kSupervisorComm) == 0; }));
  EXPECT_EQ(p::sim::liveEventTapCount(), 0u);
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

}  // namespace
}  // namespace tapline
