// The tap thread against the simulated keyboard: which events reach the handlers and which
// reach the applications.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "../../testing/eventually.h"
#include "tapline/platform/macos/mod.h"
#include "vumo/platform/accessibility.h"
#include "vumo/platform/event_tap.h"
#include "vumo/platform/sim_control.h"

namespace tapline {
namespace {

namespace p = vumo::platform;
using vumo::testing::eventually;

// With these flags, the expected descriptions below show Shift as modifier bits 1 and Fn as 16.
constexpr uint64_t kShift = p::kEventFlagMaskShift;
constexpr uint64_t kFn = p::kEventFlagMaskSecondaryFn;

// Records what it is offered and answers as the test says.
struct Script {
  // The handler runs on the tap thread while the test sets `answer` and drains `seen` on its own,
  // so every access takes this mutex.
  std::mutex mutex;
  std::vector<KeyEvent> seen;
  bool answer = false;
};

// Offers its script's answer for each event; in these tests an answer of true makes the posted
// event return false, that is, it is kept from the applications.
class ScriptedHandler : public KeyHandler {
 public:
  explicit ScriptedHandler(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  bool handle(const KeyEvent& event) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->seen.push_back(event);
    return script_->answer;
  }

 private:
  std::shared_ptr<Script> script_;
};

// Gives strings such as "Space down repeat 0": key text, direction, "repeat" only for autorepeats,
// then the modifier bits in decimal.
std::string describe(const KeyEvent& e) {
  return key_text(e.key) + (e.state == KeyState::Down ? " down" : " up") +
         (e.repeat ? " repeat" : "") + " " + std::to_string(e.modifiers);
}

class TapThreadTest : public ::testing::Test {
 protected:
  // Trust is granted before anything starts, so `start()` succeeds unless a test takes trust away
  // again.
  void SetUp() override {
    p::sim::resetDesktop();
    p::sim::setAccessibilityTrusted(true);
    auto [handler_tx, handler_rx] = channel<HandlerEntry>();
    handler_tx.send(HandlerEntry{std::make_unique<ScriptedHandler>(script), owner});
    // The handler sender is kept as a member, so the sending end of the handler channel outlives
    // SetUp.
    handler_tx_ = std::move(handler_tx);
    auto [command_tx, command_rx] = channel<TapCommand>();
    commands = std::move(command_tx);
    // The tap thread shares `cell` with the test, which reads `disabled_by_user_input` and takes
    // the port through it; the dispatcher is moved into the thread's call.
    thread =
        ThreadHandle::spawn("tapline-tap", "spawn tapline-tap thread",
                            [dispatcher = std::make_shared<Dispatcher>(std::move(handler_rx)),
                             cell = cell, command_rx = std::move(command_rx)]() mutable {
                              run_tap_thread(std::move(*dispatcher), cell, std::move(command_rx));
                            });
  }
  // Shutdown ends the thread's loop; only after the join may the live tap count be checked, or a
  // tap still being torn down would be counted.
  void TearDown() override {
    commands.send(TapCommand{TapCommand::Kind::Shutdown, {}});
    thread.join();
    EXPECT_EQ(p::sim::liveEventTapCount(), 0u);
  }

  // False both when the answer is no and when none arrives within kPatience.
  bool start() {
    auto [ack_tx, ack_rx] = channel<bool>();
    commands.send(TapCommand{TapCommand::Kind::Start, std::move(ack_tx)});
    auto answer = ack_rx.recvTimeout(vumo::testing::kPatience);
    return answer.status == RecvStatus::kValue && *answer.value;
  }

  // Returns what the simulator reports for the event: false when it was swallowed.
  static bool post(uint32_t type, uint16_t keycode, uint64_t flags = 0, bool repeat = false) {
    p::KeyboardEvent event;
    event.type = type;
    event.keycode = keycode;
    event.flags = flags;
    event.autorepeat = repeat ? 1 : 0;
    return p::sim::postKeyboardEvent(event);
  }
  static bool down(uint16_t code, uint64_t flags = 0, bool repeat = false) {
    return post(p::kEventKeyDown, code, flags, repeat);
  }
  static bool up(uint16_t code, uint64_t flags = 0) { return post(p::kEventKeyUp, code, flags); }
  static bool flags(uint16_t code, uint64_t flags) {
    return post(p::kEventFlagsChanged, code, flags);
  }

  void answer(bool value) {
    std::lock_guard<std::mutex> lock(script->mutex);
    script->answer = value;
  }
  // Draining the record means each check sees only what was offered since the previous call.
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(script->mutex);
    std::vector<std::string> out;
    for (const KeyEvent& e : script->seen) out.push_back(describe(e));
    script->seen.clear();
    return out;
  }

  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<OwnerToken> owner = std::make_shared<OwnerToken>();
  std::shared_ptr<TapCell> cell = std::make_shared<TapCell>();
  Sender<HandlerEntry> handler_tx_;
  Sender<TapCommand> commands;
  ThreadHandle thread;
};

using Seen = std::vector<std::string>;

// `failRunLoopSources(1)` makes one run loop source fail, so the second start fails and must leave
// no tap behind; the third one succeeds.
TEST_F(TapThreadTest, StartFailsWithoutTrustOrSource) {
  p::sim::setAccessibilityTrusted(false);
  EXPECT_FALSE(start());
  p::sim::setAccessibilityTrusted(true);
  p::sim::failRunLoopSources(1);
  EXPECT_FALSE(start());
  EXPECT_EQ(p::sim::liveEventTapCount(), 0u);
  EXPECT_TRUE(start());
  EXPECT_EQ(p::sim::liveEventTapCount(), 1u);
  EXPECT_TRUE(start());  // already live
  EXPECT_EQ(p::sim::liveEventTapCount(), 1u);
}

TEST_F(TapThreadTest, SwallowedPressStaysSwallowedThroughRepeatsAndRelease) {
  ASSERT_TRUE(start());
  answer(true);
  EXPECT_FALSE(down(49));
  answer(false);
  // The handler now answers false, yet the repeat and the release are still swallowed and are
  // still offered to it, as `seen()` shows.
  EXPECT_FALSE(down(49, 0, true));  // repeats follow the first press, whatever the answer
  EXPECT_FALSE(up(49));
  EXPECT_TRUE(down(49));  // a new press asks again
  EXPECT_TRUE(up(49));
  EXPECT_EQ(seen(), (Seen{"Space down 0", "Space down repeat 0", "Space up 0", "Space down 0",
                          "Space up 0"}));
}

// Each repeat of a passed press is judged by the current answer, but the release of a passed press
// passes even when the handler answers true.
TEST_F(TapThreadTest, PassedPressKeepsItsReleaseAndRepeatsFollowAnswers) {
  ASSERT_TRUE(start());
  EXPECT_TRUE(down(0));
  answer(true);
  EXPECT_FALSE(down(0, 0, true));
  answer(false);
  EXPECT_TRUE(down(0, 0, true));
  answer(true);
  EXPECT_TRUE(up(0));
}

TEST_F(TapThreadTest, LostReleaseAndUnseenPress) {
  ASSERT_TRUE(start());
  EXPECT_TRUE(up(12));  // pressed before the tap started: neither dispatched nor swallowed
  EXPECT_EQ(seen(), Seen{});
  // The lost release is simulated by posting a second Down with Shift held in the flag state.
  EXPECT_TRUE(down(12, kShift));
  p::sim::setFlagsState(kShift);
  EXPECT_TRUE(down(12, kShift));  // its Up was lost: a synthetic one comes first
  EXPECT_EQ(seen(), (Seen{"Q down 1", "Q up 1", "Q down 1"}));
}

TEST_F(TapThreadTest, CapsLockIsOneKeystrokeAndNeverSwallowed) {
  ASSERT_TRUE(start());
  answer(true);
  // Each toggle of the lock is offered as a Down and an Up, and both pass although the handler
  // answers true.
  EXPECT_TRUE(flags(57, p::kEventFlagMaskAlphaShift));
  EXPECT_TRUE(flags(57, 0));
  EXPECT_EQ(seen(), (Seen{"CapsLock down 0", "CapsLock up 0", "CapsLock down 0", "CapsLock up 0"}));
}

TEST_F(TapThreadTest, SideModifiersOfOneGroup) {
  ASSERT_TRUE(start());
  // Code 56 is the left Shift and 60 the right, as the expected descriptions show; a release is
  // told from the flag bits and from which side was down.
  flags(56, kShift);  // left down
  flags(60, kShift);  // right down
  flags(56, kShift);  // left up, the right one still holds Shift
  flags(60, 0);       // right up
  EXPECT_EQ(seen(),
            (Seen{"ShiftLeft down 1", "ShiftRight down 1", "ShiftLeft up 1", "ShiftRight up 0"}));
}

// A and S are swallowed and held; A is released while the tap is disabled, so on re-enabling only
// A gets a synthetic Up.
TEST_F(TapThreadTest, TimeoutReenablesAndReleasesKeysLetGoMeanwhile) {
  ASSERT_TRUE(start());
  answer(true);
  EXPECT_FALSE(down(0));
  EXPECT_FALSE(down(1));
  p::sim::setKeyState(0, false);  // A released while the tap was disabled
  p::sim::disableEventTaps(p::kEventTapDisabledByTimeout);
  // Waits for the tap thread to re-enable the tap after the timeout.
  EXPECT_TRUE(eventually([] { return p::sim::enabledEventTapCount() != 0; }));
  EXPECT_EQ(p::sim::enabledEventTapCount(), 1u);
  EXPECT_EQ(seen(), (Seen{"A down 0", "S down 0", "A up 0"}));
  answer(false);
  // A passes because its swallowed record was cleared by the synthetic release; S is still
  // recorded, so its Up is swallowed.
  EXPECT_TRUE(down(0));  // no longer in the swallowed book
  EXPECT_FALSE(up(1));   // still held and swallowed
  EXPECT_FALSE(cell->disabled_by_user_input.load());
  p::sim::disableEventTaps(p::kEventTapDisabledByUserInput);
  EXPECT_TRUE(eventually([&] { return cell->disabled_by_user_input.load(); }));
  EXPECT_EQ(p::sim::enabledEventTapCount(), 0u);  // left disabled for the supervisor
}

// Code 63 is Fn, as the expected descriptions show; key 179 sent while a swallowed Fn is held is
// swallowed with it, through the Fn release and after it.
TEST_F(TapThreadTest, FnCompanionFollowsASwallowedFn) {
  ASSERT_TRUE(start());
  answer(true);
  EXPECT_FALSE(flags(63, kFn));
  EXPECT_FALSE(down(179, kFn));
  EXPECT_FALSE(flags(63, 0));  // swallowed release
  EXPECT_FALSE(up(179, 0));    // still swallowed after it
  answer(false);
  EXPECT_TRUE(flags(63, kFn));  // a new press that passes clears the rule
  EXPECT_TRUE(down(179, kFn));
  // Neither 179 nor 255 appears in what the handler saw, so these presses reach the applications
  // without being offered to it.
  EXPECT_TRUE(down(255, kFn));
  EXPECT_EQ(seen(), (Seen{"Fn down 16", "Fn up 0", "Fn down 16"}));
}

TEST_F(TapThreadTest, StopCommandAndTakenPortRemoveTheTap) {
  ASSERT_TRUE(start());
  commands.send(TapCommand{TapCommand::Kind::Stop, {}});
  EXPECT_TRUE(eventually([] { return p::sim::liveEventTapCount() == 0; }));
  ASSERT_TRUE(start());
  // With the port taken, no tap remains, so the next key passes although the handler answers true.
  take_tap_port(*cell);  // as the supervisor stops it: at once, then Stop
  EXPECT_EQ(p::sim::liveEventTapCount(), 0u);
  answer(true);
  EXPECT_TRUE(down(0));
  commands.send(TapCommand{TapCommand::Kind::Stop, {}});
  // After Stop a new Start builds a fresh tap, so the next key is swallowed again.
  EXPECT_TRUE(start());
  EXPECT_FALSE(down(1));
}

}  // namespace
}  // namespace tapline
