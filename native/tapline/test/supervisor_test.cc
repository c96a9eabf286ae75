// The supervisor beat by beat, on a clock of the test's own, against a stand-in tap thread.
#include "tapline/platform/macos/supervisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

#include "../../testing/eventually.h"
#include "vumo/platform/accessibility.h"
#include "vumo/platform/event_tap.h"
#include "vumo/platform/sim_control.h"

namespace tapline {
namespace {

namespace p = vumo::platform;
using namespace std::chrono_literals;

p::KeyboardEvent* pass(p::EventTapProxy, uint32_t, p::KeyboardEvent* e, void*) { return e; }

using Kinds = std::vector<TapCommand::Kind>;
constexpr auto Start = TapCommand::Kind::Start;
constexpr auto Stop = TapCommand::Kind::Stop;
constexpr auto Shutdown = TapCommand::Kind::Shutdown;

// Answers Start as told (and keeps the acknowledgement unanswered when told nothing), stores a
// real tap in the cell when it says yes, and records every command.
class StandInTap {
 public:
  StandInTap(Receiver<TapCommand> commands, std::shared_ptr<TapCell> cell)
      : thread_([this, commands = std::move(commands), cell = std::move(cell)] {
          for (;;) {
            auto next = commands.recv();
            if (next.status != RecvStatus::kValue) return;
            std::lock_guard<std::mutex> lock(mutex_);
            kinds_.push_back(next.value->kind);
            recorded_.notify_all();
            if (next.value->kind != TapCommand::Kind::Start) continue;
            if (!answer_) {
              unanswered_.push_back(std::move(next.value->ack));
              continue;
            }
            if (*answer_) {
              std::lock_guard<std::mutex> cell_lock(cell->mutex);
              cell->port = p::eventTapCreate(0x1C00, pass, nullptr);
            }
            next.value->ack.send(*answer_);
          }
        }) {}
  ~StandInTap() { thread_.join(); }

  void answer(std::optional<bool> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = value;
  }
  // Every command sent before this call, in order: the stand-in does nothing on Shutdown but
  // record it, so one sent behind them marks the end of what was sent so far.
  Kinds take_sent(Sender<TapCommand>& commands) {
    commands.send(TapCommand{Shutdown, {}});
    std::unique_lock<std::mutex> lock(mutex_);
    auto fence = [&] { return std::find(kinds_.begin(), kinds_.end(), Shutdown); };
    if (!recorded_.wait_for(lock, vumo::testing::kPatience,
                            [&] { return fence() != kinds_.end(); }))
      return {};
    Kinds sent(kinds_.begin(), fence());
    kinds_.erase(kinds_.begin(), fence() + 1);
    return sent;
  }

 private:
  std::mutex mutex_;
  std::condition_variable recorded_;
  std::optional<bool> answer_ = true;
  std::vector<TapCommand::Kind> kinds_;
  std::vector<Sender<bool>> unanswered_;
  std::thread thread_;
};

class SupervisorTest : public ::testing::Test {
 protected:
  // The acknowledgement wait runs on the real clock: far above the stand-in's answer time
  // unless a test wants it to run out.
  explicit SupervisorTest(std::chrono::milliseconds ack_timeout = vumo::testing::kPatience) {
    p::sim::resetDesktop();
    auto [tx, rx] = channel<TapCommand>();
    timing.now = [this] { return now; };
    timing.ack_timeout = ack_timeout;
    commands = tx;
    supervisor = std::make_unique<Supervisor>(tx, cell, status, refresh, timing);
    tap = std::make_unique<StandInTap>(std::move(rx), cell);
  }
  ~SupervisorTest() override {
    commands.reset();
    supervisor.reset();  // the last command sender: the stand-in ends
    tap.reset();
  }

  // What the supervisor has told the tap thread so far.
  Kinds sent() { return tap->take_sent(commands); }
  // One beat of 200 ms.
  void beat() {
    now += 200ms;
    supervisor->cycle();
  }
  // Enough beats to reach the next probe slot.
  void beats_to_slot() {
    for (int i = 0; i < 5; ++i) beat();
  }
  uint8_t state() const { return status->status_byte.load(); }
  bool cell_has_port() {
    std::lock_guard<std::mutex> lock(cell->mutex);
    return cell->port != nullptr;
  }

  MonotonicTime now = std::chrono::steady_clock::now();
  SupervisorTiming timing;
  std::shared_ptr<TapCell> cell = std::make_shared<TapCell>();
  std::shared_ptr<StatusCell> status = std::make_shared<StatusCell>();
  std::shared_ptr<std::atomic<bool>> refresh = std::make_shared<std::atomic<bool>>(false);
  Sender<TapCommand> commands;  // the test's own, for marking the end of what was sent
  std::unique_ptr<Supervisor> supervisor;
  std::unique_ptr<StandInTap> tap;
};

TEST_F(SupervisorTest, UntrustedProbesOnlyOnFirstSlotTrustChangeAndRefresh) {
  beat();
  EXPECT_EQ(state(), 1);
  EXPECT_EQ(p::sim::eventTapCreateAttempts(), 1u);
  beats_to_slot();
  beats_to_slot();
  EXPECT_EQ(p::sim::eventTapCreateAttempts(), 1u);
  refresh->store(true);
  beat();  // not a slot yet: the request waits for one
  beats_to_slot();
  EXPECT_EQ(p::sim::eventTapCreateAttempts(), 2u);
  EXPECT_FALSE(refresh->load());
  EXPECT_EQ(sent(), Kinds{});
  EXPECT_EQ(state(), 1);
}

TEST_F(SupervisorTest, GrantingTrustStartsTheTapAndRevokingStopsIt) {
  beat();
  EXPECT_EQ(state(), 1);
  p::sim::setAccessibilityTrusted(true);
  beats_to_slot();
  EXPECT_EQ(state(), 0);
  EXPECT_TRUE(supervisor->running());
  EXPECT_EQ(sent(), Kinds{Start});
  // While trusted every slot probes again.
  uint64_t attempts = p::sim::eventTapCreateAttempts();
  beats_to_slot();
  EXPECT_GT(p::sim::eventTapCreateAttempts(), attempts);
  EXPECT_EQ(state(), 0);

  p::sim::setAccessibilityTrusted(false);
  beats_to_slot();
  EXPECT_EQ(state(), 1);
  EXPECT_FALSE(cell_has_port());
  EXPECT_EQ(p::sim::liveEventTapCount(), 0u);
  EXPECT_EQ(sent(), Kinds{Stop});
}

TEST_F(SupervisorTest, StartAnsweredFalseIsSilentWithoutStop) {
  p::sim::setAccessibilityTrusted(true);
  tap->answer(false);
  beat();
  EXPECT_EQ(state(), 1);
  EXPECT_FALSE(supervisor->running());
  beats_to_slot();  // trust unchanged: no probe, no Start
  EXPECT_EQ(sent(), Kinds{Start});
  tap->answer(true);
  refresh->store(true);
  beats_to_slot();
  EXPECT_EQ(state(), 0);
}

// The acknowledgement wait runs out, however loaded the machine.
class SupervisorUnansweredTest : public SupervisorTest {
 protected:
  SupervisorUnansweredTest() : SupervisorTest(50ms) {}
};

TEST_F(SupervisorUnansweredTest, UnansweredStartIsFollowedByStop) {
  p::sim::setAccessibilityTrusted(true);
  tap->answer(std::nullopt);
  beat();
  EXPECT_EQ(state(), 1);
  EXPECT_FALSE(supervisor->running());
  EXPECT_EQ(sent(), (Kinds{Start, Stop}));
}

TEST_F(SupervisorTest, TapDisabledForASecondIsStopped) {
  p::sim::setAccessibilityTrusted(true);
  beat();
  ASSERT_EQ(state(), 0);
  {
    std::lock_guard<std::mutex> lock(cell->mutex);
    p::eventTapEnable(cell->port, false);
  }
  now += 200ms;
  supervisor->cycle();
  EXPECT_EQ(state(), 0);  // not yet
  now -= 10s;             // a clock that went backwards does not count
  supervisor->cycle();
  EXPECT_EQ(state(), 0);
  now += 10s + 1s;
  supervisor->cycle();
  EXPECT_EQ(state(), 1);
  EXPECT_FALSE(cell_has_port());
}

TEST_F(SupervisorTest, UserInputDisableStopsAtOnceAndTheNextSlotRestarts) {
  p::sim::setAccessibilityTrusted(true);
  beat();
  ASSERT_EQ(state(), 0);
  cell->disabled_by_user_input = true;
  beat();
  EXPECT_EQ(state(), 1);
  EXPECT_FALSE(cell->disabled_by_user_input.load());
  beats_to_slot();
  EXPECT_EQ(state(), 0);
}

TEST(SupervisorLoss, GoneTapThreadMeansSilent) {
  p::sim::resetDesktop();
  p::sim::setAccessibilityTrusted(true);
  auto [tx, rx] = channel<TapCommand>();
  rx.reset();
  auto status = std::make_shared<StatusCell>();
  status->status_byte = 0;
  Supervisor supervisor(tx, std::make_shared<TapCell>(), status,
                        std::make_shared<std::atomic<bool>>(false));
  supervisor.cycle();
  EXPECT_EQ(status->status_byte.load(), 1);
}

}  // namespace
}  // namespace tapline
