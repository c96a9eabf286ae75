// The decisions of the hotkey and recording handlers, key event by key event.
#include <gtest/gtest.h>

#include <variant>

#include "tapline/hotkey/guard.h"
#include "tapline/hotkey/record.h"

namespace tapline {
namespace {

using namespace std::chrono_literals;
constexpr Modifiers S = modifier::Shift, C = modifier::Ctrl, A = modifier::Alt;

// A row of a handler table: one key event, then the answer handle must give and the hotkey event
// expected right after it.
struct Step {
  uint16_t kind;
  Modifiers modifiers;
  KeyState state;
  bool repeat;
  bool swallow;         // the handler's expected answer
  const char* emitted;  // "", "down" or "up"
};
constexpr KeyState D = KeyState::Down, U = KeyState::Up;

Hotkey hotkey(const char* text) { return std::get<Hotkey>(parse_hotkey(text)); }

class HotkeyHandlerTest : public ::testing::Test {
 protected:
  // The handler gets the receiving control and stop ends, the sending event end and a clock that
  // reads now. The fixture keeps the opposite ends, so the test drives pausing, stopping and time
  // itself.
  void make(const char* text, Suppression suppression) {
    auto [control_tx, control_rx] = channel<bool>();
    auto [events_tx, events_rx] = channel<HotkeyEvent>();
    auto [stop_tx, stop_rx] = channel<Signal>();
    control = control_tx;
    events = events_rx;
    stop = stop_tx;
    handler = std::make_unique<HotkeyHandler>(control_rx, events_tx, stop_rx, hotkey(text),
                                              suppression, [this] { return now; });
  }
  // Each step advances the clock by 100ms before the event is handled. A held time is therefore
  // 100ms per step from the press to the release.
  void run(std::initializer_list<Step> steps) {
    int index = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE("step " + std::to_string(index++));
      now += 100ms;
      KeyEvent event{Key::of(step.kind), step.modifiers, step.state, step.repeat};
      EXPECT_EQ(handler->handle(event), step.swallow);
      // Only one event is read per step, so each row can expect at most one emission.
      auto got = events.tryRecv();
      std::string emitted;
      if (got.status == RecvStatus::kValue) {
        emitted = got.value->kind == HotkeyEvent::Kind::Down ? "down" : "up";
        if (got.value->kind == HotkeyEvent::Kind::Up) last_held_ms = got.value->held_for_ms();
      }
      EXPECT_EQ(emitted, step.emitted);
    }
  }

  std::chrono::steady_clock::time_point now{};
  Sender<bool> control;
  Receiver<HotkeyEvent> events;
  Sender<Signal> stop;
  std::unique_ptr<HotkeyHandler> handler;
  // Stays at -1 until an up event has been seen.
  double last_held_ms = -1;
};

// In every table in this file a release answers false, even under Swallow; only presses and
// repeats are swallowed.
TEST_F(HotkeyHandlerTest, AltSpaceSwallowsSpaceThroughRepeatsAndReportsHeldTime) {
  make("Alt+Space", Suppression::Swallow);
  run({{kind::AltLeft, A, D, false, false, ""},
       {kind::Space, A, D, false, true, "down"},
       {kind::Space, A, D, true, true, ""},
       {kind::Space, A, D, true, true, ""},
       {kind::Space, A, U, false, false, "up"},
       {kind::AltLeft, 0, U, false, false, ""}});
  // The press is at 200ms, the repeats at 300 and 400, and the release at 500, so the held time is
  // 500 - 200 = 300.
  EXPECT_DOUBLE_EQ(last_held_ms, 300);
}

// The modifiers must match exactly: Alt+Shift does not fire Alt+Space, and neither does a bare
// Space.
TEST_F(HotkeyHandlerTest, ExactModifiersOnly) {
  make("Alt+Space", Suppression::Swallow);
  run({{kind::Space, A | S, D, false, false, ""},
       {kind::Space, A | S, U, false, false, ""},
       {kind::Space, 0, D, false, false, ""}});
}

// AltLeft has the Alt bit but is the wrong key. AltRight fires even though its own press sets Alt,
// because that bit is masked out for a side-modifier trigger.
TEST_F(HotkeyHandlerTest, SideModifierTriggerIgnoresItsOwnBit) {
  make("AltRight", Suppression::Swallow);
  run({{kind::AltLeft, A, D, false, false, ""},
       {kind::AltLeft, 0, U, false, false, ""},
       {kind::AltRight, A, D, false, true, "down"},
       {kind::AltRight, 0, U, false, false, "up"}});
}

// The press that completes Ctrl+Shift fires and is swallowed. While the combination is held, A
// passes without emitting. Letting go of Shift ends it.
TEST_F(HotkeyHandlerTest, ModifierOnlyHotkey) {
  make("Ctrl+Shift", Suppression::Swallow);
  run({{kind::ControlLeft, C, D, false, false, ""},
       {kind::ShiftLeft, C | S, D, false, true, "down"},
       {kind::A, C | S, D, false, false, ""},
       {kind::A, C | S, U, false, false, ""},
       {kind::ShiftLeft, C, U, false, false, "up"},
       {kind::ControlLeft, 0, U, false, false, ""}});
}

// Here Ctrl arrives with Shift already in its flags, so the first press fires. An extra Alt
// neither ends the press nor re-fires; only dropping Shift does.
TEST_F(HotkeyHandlerTest, ExtraModifierDoesNotReleaseModifierOnlyHotkey) {
  make("Ctrl+Shift", Suppression::Pass);
  run({{kind::ControlLeft, C | S, D, false, false, "down"},
       {kind::AltLeft, C | S | A, D, false, false, ""},
       {kind::AltLeft, C | S, U, false, false, ""},
       {kind::ShiftLeft, C, U, false, false, "up"}});
}

TEST_F(HotkeyHandlerTest, PassReportsTheSameEventsAndSwallowsNothing) {
  make("Alt+Space", Suppression::Pass);
  run({{kind::Space, A, D, false, false, "down"},
       {kind::Space, A, D, true, false, ""},
       {kind::Space, A, U, false, false, "up"}});
}

// Once paused, the handler still reports the release of the press already under way, but it
// neither swallows nor fires new presses.
TEST_F(HotkeyHandlerTest, PauseKeepsTheReleaseOfAPressInProgress) {
  make("Space", Suppression::Swallow);
  run({{kind::Space, 0, D, false, true, "down"}});
  control.send(false);
  run({{kind::Space, 0, U, false, false, "up"},
       {kind::Space, 0, D, false, false, ""},
       {kind::Space, 0, U, false, false, ""}});
  control.send(false);
  control.send(true);  // the last value wins
  run({{kind::Space, 0, D, false, true, "down"}});
}

// The handler stays quiet while active_recordings is nonzero, apart from the release of a press
// already under way. After the count drops, a stray release emits nothing and the next press fires
// again.
TEST_F(HotkeyHandlerTest, InactiveWhileARecordingLives) {
  make("Space", Suppression::Swallow);
  run({{kind::Space, 0, D, false, true, "down"}});
  active_recordings++;
  run({{kind::Space, 0, U, false, false, "up"}, {kind::Space, 0, D, false, false, ""}});
  active_recordings--;
  run({{kind::Space, 0, U, false, false, ""}, {kind::Space, 0, D, false, true, "down"}});
}

// Once the stop sender is dropped, the handler answers false, emits nothing and drops its event
// sender, so the receiver reports a disconnect.
TEST_F(HotkeyHandlerTest, StoppedHandlerGoesQuietAndDisconnectsItsPump) {
  make("Space", Suppression::Swallow);
  stop.reset();
  run({{kind::Space, 0, D, false, false, ""}});
  EXPECT_EQ(events.tryRecv().status, RecvStatus::kDisconnected);
}

// Bits above Fn in the event are ignored when matching (see the Space row below). A hotkey that
// requires 0x20 therefore can never be satisfied, whether or not the event carries that bit.
TEST_F(HotkeyHandlerTest, BitsAboveFnNeverMatch) {
  make("0x20+A", Suppression::Swallow);
  run({{kind::A, 0, D, false, false, ""}, {kind::A, 0x20, D, false, false, ""}});
}

// The rows check four things: low bits must be equal; event bits above Fn are ignored; a
// side-modifier trigger ignores its own bit but no others; a key that is itself a modifier, such
// as ShiftLeft, ignores the bit its own press adds.
TEST(ModifiersMatch, Table) {
  struct Case {
    uint16_t kind;
    Modifiers hotkey, event;
    bool match;
  } cases[] = {
      {kind::Space, A, A, true},         {kind::Space, A, A | S, false},
      {kind::Space, 0, 0x20, true},      {kind::AltRight, 0, A, true},
      {kind::AltRight, 0, A | C, false}, {kind::Fn, 0, modifier::Fn, true},
      {kind::CapsLock, S, S, true},      {kind::ShiftLeft, C, C | S, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(modifiers_match(c.kind, c.hotkey, c.event), c.match) << c.kind << " " << c.event;
  }
}

// ---- Recording ----

struct Press {
  uint16_t kind;
  Modifiers modifiers;
  KeyState state;
  bool repeat = false;
};

// The constructor raises active_recordings the way a registration does. The destructor gives the
// count back through end_recording, which lowers it only once per flag, so an already-finished
// recording is not counted twice.
class RecordingHandlerTest : public ::testing::Test {
 protected:
  RecordingHandlerTest() {
    auto [stop_tx, stop_rx] = channel<Signal>();
    auto [events_tx, events_rx] = channel<RecordingEvent>();
    stop = stop_tx;
    events = events_rx;
    active_recordings++;
    handler = std::make_unique<RecordingHandler>(events_tx, stop_rx, active);
  }
  ~RecordingHandlerTest() override { end_recording(*active); }

  // Each press must be swallowed unless the recording has already ended. After the presses, every
  // queued event is drained, so one call can return several.
  std::vector<std::string> run(std::initializer_list<Press> presses) {
    for (const Press& p : presses) {
      EXPECT_TRUE(handler->handle(KeyEvent{Key::of(p.kind), p.modifiers, p.state, p.repeat}) ||
                  !active->load());
    }
    std::vector<std::string> out;
    for (;;) {
      auto next = events.tryRecv();
      if (next.status != RecvStatus::kValue) break;
      switch (next.value->kind) {
        case RecordingEvent::Kind::Candidate:
          out.push_back("candidate " + format_hotkey(next.value->hotkey));
          break;
        case RecordingEvent::Kind::Recorded:
          out.push_back("recorded " + format_hotkey(next.value->hotkey));
          break;
        case RecordingEvent::Kind::Cancelled:
          out.push_back("cancelled");
          break;
      }
    }
    return out;
  }

  // Shared with the handler, which clears it when the recording ends.
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
  Sender<Signal> stop;
  Receiver<RecordingEvent> events;
  std::unique_ptr<RecordingHandler> handler;
};

using Events = std::vector<std::string>;

// Each press yields a candidate. A lone ControlLeft is a side key, but it becomes modifier-only
// Ctrl+Shift once Shift joins. The recording ends when every key is up, after which the flag is
// clear, the count is zero, the channel is closed and keys pass.
TEST_F(RecordingHandlerTest, CtrlShiftA) {
  EXPECT_EQ(run({{kind::ControlLeft, C, D},
                 {kind::ShiftLeft, C | S, D},
                 {kind::A, C | S, D},
                 {kind::A, C | S, U},
                 {kind::ShiftLeft, C, U},
                 {kind::ControlLeft, 0, U}}),
            (Events{"candidate ControlLeft", "candidate Ctrl+Shift", "candidate Ctrl+Shift+A",
                    "recorded Ctrl+Shift+A"}));
  EXPECT_FALSE(active->load());
  EXPECT_EQ(active_recordings.load(), 0u);
  EXPECT_EQ(events.tryRecv().status, RecvStatus::kDisconnected);
  EXPECT_FALSE(handler->handle(KeyEvent{Key::of(kind::B), 0, KeyState::Down, false}));
}

TEST_F(RecordingHandlerTest, LoneRightOptionRecordsTheSideKey) {
  EXPECT_EQ(run({{kind::AltRight, A, D}, {kind::AltRight, 0, U}}),
            (Events{"candidate AltRight", "recorded AltRight"}));
  // The recorded text parses to the same side-key hotkey with no modifiers.
  EXPECT_EQ(hotkey("AltRight"), (Hotkey{Key::of(kind::AltRight), 0}));
}

// Fn alone records as modifier-only Fn, not as a side key.
TEST_F(RecordingHandlerTest, LoneFnIsTheModifierOnlyFn) {
  EXPECT_EQ(run({{kind::Fn, modifier::Fn, D}, {kind::Fn, 0, U}}),
            (Events{"candidate Fn", "recorded Fn"}));
}

TEST_F(RecordingHandlerTest, ModifiersAlone) {
  EXPECT_EQ(run({{kind::ControlLeft, C, D},
                 {kind::ShiftRight, C | S, D},
                 {kind::ShiftRight, C, U},
                 {kind::ControlLeft, 0, U}}),
            (Events{"candidate ControlLeft", "candidate Ctrl+Shift", "recorded Ctrl+Shift"}));
}

// Shift is released before A goes down, so the candidate is Ctrl+A, not Ctrl+Shift+A.
TEST_F(RecordingHandlerTest, CandidateTakesTheModifiersOfItsKeyDown) {
  EXPECT_EQ(run({{kind::ControlLeft, C, D},
                 {kind::ShiftLeft, C | S, D},
                 {kind::ShiftLeft, C, U},
                 {kind::A, C, D},
                 {kind::A, C, U},
                 {kind::ControlLeft, 0, U}}),
            (Events{"candidate ControlLeft", "candidate Ctrl+Shift", "candidate Ctrl+A",
                    "recorded Ctrl+A"}));
}

// Both calls use one recording. Repeats add no candidates, and the last candidate, B, is recorded
// once both keys are up.
TEST_F(RecordingHandlerTest, LaterKeyReplacesCandidateAndRepeatsChangeNothing) {
  EXPECT_EQ(run({{kind::A, 0, D}, {kind::B, 0, D}, {kind::B, 0, D, true}, {kind::A, 0, D, true}}),
            (Events{"candidate A", "candidate B"}));
  EXPECT_EQ(run({{kind::A, 0, U}, {kind::B, 0, U}}), (Events{"recorded B"}));
}

// Escape with no modifiers cancels on its press and gives the count back.
TEST_F(RecordingHandlerTest, EscapeAloneCancels) {
  EXPECT_EQ(run({{kind::Escape, 0, D}}), (Events{"cancelled"}));
  EXPECT_EQ(active_recordings.load(), 0u);
}

// With Shift held, Escape is an ordinary key and gets recorded.
TEST_F(RecordingHandlerTest, ShiftEscapeIsRecorded) {
  EXPECT_EQ(run({{kind::ShiftLeft, S, D},
                 {kind::Escape, S, D},
                 {kind::Escape, S, U},
                 {kind::ShiftLeft, 0, U}}),
            (Events{"candidate ShiftLeft", "candidate Shift+Escape", "recorded Shift+Escape"}));
}

TEST_F(RecordingHandlerTest, CapsLockRecordsAtOnce) {
  EXPECT_EQ(run({{kind::CapsLock, 0, D}, {kind::CapsLock, 0, U}}),
            (Events{"candidate CapsLock", "recorded CapsLock"}));
}

// A release without a press seen during the recording emits nothing and leaves the recording
// running.
TEST_F(RecordingHandlerTest, ReleaseOfAKeyHeldBeforeTheRecordingIsIgnored) {
  EXPECT_EQ(run({{kind::A, 0, U}}), Events{});
  EXPECT_TRUE(active->load());
}

// A stop silences the handler and closes its events without lowering the count. Only end_recording
// lowers it, and only once, so the destructor's extra call changes nothing.
TEST_F(RecordingHandlerTest, StopSilencesAndTheCountDropsOnce) {
  stop.reset();
  EXPECT_FALSE(handler->handle(KeyEvent{Key::of(kind::A), 0, KeyState::Down, false}));
  EXPECT_EQ(events.tryRecv().status, RecvStatus::kDisconnected);
  EXPECT_EQ(active_recordings.load(), 1u);
  end_recording(*active);
  end_recording(*active);
  EXPECT_EQ(active_recordings.load(), 0u);
}

}  // namespace
}  // namespace tapline

namespace tapline {
namespace {

// Counts are compared with before, because other tests in the process share active_recordings.
TEST(RecordingGuard, AssignedOverEndsTheRecordingItReplaces) {
  const uint32_t before = active_recordings.load();
  auto make = [](std::shared_ptr<std::atomic<bool>> active, Receiver<Signal>& stop_rx) {
    auto [stop_tx, rx] = channel<Signal>();
    stop_rx = rx;
    // Raised by hand, because ending the guard gives the count back.
    active_recordings++;
    return RecordingGuard(std::move(stop_tx), std::make_shared<StatusCell>(), std::move(active));
  };
  auto first_active = std::make_shared<std::atomic<bool>>(true);
  auto second_active = std::make_shared<std::atomic<bool>>(true);
  Receiver<Signal> first_stop, second_stop;
  std::optional<RecordingGuard> guard;
  guard.emplace(make(first_active, first_stop));
  *guard = make(second_active, second_stop);
  // Assigning over the guard ended the first recording: its flag is clear, its stop channel is
  // disconnected and only the second recording is still counted.
  EXPECT_FALSE(first_active->load());
  EXPECT_TRUE(first_stop.isDisconnected());
  EXPECT_TRUE(second_active->load());
  EXPECT_FALSE(second_stop.isDisconnected());
  EXPECT_EQ(active_recordings.load(), before + 1);
  // Destroying the guard ends the second recording in the same way.
  guard.reset();
  EXPECT_FALSE(second_active->load());
  EXPECT_EQ(active_recordings.load(), before);
}

}  // namespace
}  // namespace tapline
