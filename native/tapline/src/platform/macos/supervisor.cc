/*
 * Runs on its own thread and wakes each beat to keep the keyboard tap in step with accessibility
 * trust. At most once per probe interval, cycle reads trust and may create and drop a throwaway
 * tap as a probe. After a good probe it asks the tap thread to Start over the command channel and
 * waits for an acknowledgement. It stops the tap on a user-input disable, a disable lasting past
 * the limit, or a failed probe while running. The status cell gets 0 when the tap runs and 1
 * otherwise. The refresh flag forces a probe at the next slot, and the stop flag ends the loop,
 * after which shutdown joins the tap thread.
 */
#include "tapline/platform/macos/supervisor.h"

#include "vumo/platform/accessibility.h"

namespace tapline {
namespace {

namespace p = vumo::platform;

}  // namespace

// The probe tap is invalidated right after creation; this callback passes any event through
// unchanged.
p::KeyboardEvent* probe_callback(p::EventTapProxy, uint32_t, p::KeyboardEvent* event, void*) {
  return event;
}

Supervisor::Supervisor(Sender<TapCommand> commands, std::shared_ptr<TapCell> tap,
                       std::shared_ptr<StatusCell> status,
                       std::shared_ptr<std::atomic<bool>> refresh, SupervisorTiming timing)
    : commands_(std::move(commands)),
      tap_(std::move(tap)),
      status_(std::move(status)),
      refresh_(std::move(refresh)),
      timing_(std::move(timing)),
      next_probe_(timing_.now()) {}

void Supervisor::cycle() {
  // Probe slot: at most once per probe interval, and only when something may have changed,
  // so that a process without trust does not create a tap every second.
  enum class Probe { None, Ok, Failed } probe = Probe::None;
  Trust trusted = Trust::Unknown;
  MonotonicTime now = timing_.now();
  const bool slot = now >= next_probe_;
  if (slot) {
    trusted = p::axIsProcessTrusted() ? Trust::Trusted : Trust::Untrusted;
    const bool requested = refresh_->exchange(false);
    // A probe runs when a refresh was asked for, nothing is remembered yet, or trust changed.
    if (requested || remembered_ == Trust::Unknown || trusted != remembered_) {
      p::EventTapPortRef port = p::eventTapCreate(kKeyboardMask, probe_callback, nullptr);
      remembered_ = trusted;
      if (port) {
        p::machPortInvalidate(port);
        port.reset();
        // After a good probe nothing is remembered, so the next slot probes again; after a failed
        // one, probing pauses until trust changes or a refresh is asked.
        remembered_ = Trust::Unknown;
        probe = Probe::Ok;
      } else {
        probe = Probe::Failed;
      }
    }
    next_probe_ = now + timing_.probe_interval;
  }

  if (!running_) {
    if (probe == Probe::Ok) {
      auto [ack_tx, ack_rx] = channel<bool>();
      if (commands_.send(TapCommand{TapCommand::Kind::Start, std::move(ack_tx)})) {
        RecvResult<bool> answer = ack_rx.recvTimeout(timing_.ack_timeout);
        if (answer.status == RecvStatus::kValue && *answer.value) {
          set_status(*status_, 0);
          running_ = true;
          disabled_since_.reset();
          return;
        }
        // On a timeout the tap thread may still start the tap later, so a Stop follows to undo it;
        // an answer of false needs none.
        if (answer.status != RecvStatus::kValue) {
          commands_.send(TapCommand{TapCommand::Kind::Stop, {}});
        }
      }
      set_status(*status_, 1);
      // Remembering trust after a failed start keeps the next slots from probing again until trust
      // changes or a refresh is asked.
      remembered_ = trusted;
    } else {
      set_status(*status_, 1);
    }
    return;
  }

  bool enabled = true;
  {
    std::lock_guard<std::mutex> lock(tap_->mutex);
    // A missing port counts as enabled.
    if (tap_->port) enabled = p::eventTapIsEnabled(tap_->port);
  }
  if (enabled) {
    if (tap_->disabled_by_user_input.exchange(false) || probe == Probe::Failed) {
      stop();
    } else {
      disabled_since_.reset();
    }
    return;
  }
  now = timing_.now();
  if (!disabled_since_) disabled_since_ = now;
  const bool user_input = tap_->disabled_by_user_input.exchange(false);
  // The first test guards against a clock that stepped back; e.g. with a 5 s limit, disabled since
  // 10 s, the tap stops from 15 s.
  const bool too_long = now >= *disabled_since_ && now - *disabled_since_ >= timing_.disabled_limit;
  if (user_input || probe == Probe::Failed || too_long) stop();
}

void Supervisor::stop() {
  // Invalidating the port first stops delivery before the tap thread handles Stop.
  take_tap_port(*tap_);
  commands_.send(TapCommand{TapCommand::Kind::Stop, {}});
  set_status(*status_, 1);
  running_ = false;
  disabled_since_.reset();
}

void Supervisor::shutdown(ThreadHandle& tap_thread) {
  commands_.send(TapCommand{TapCommand::Kind::Shutdown, {}});
  tap_thread.join();
  commands_.reset();
}

void run_supervisor(Sender<TapCommand> commands, ThreadHandle tap_thread,
                    std::shared_ptr<TapCell> tap, std::shared_ptr<StatusCell> status,
                    std::shared_ptr<std::atomic<bool>> stop,
                    std::shared_ptr<std::atomic<bool>> refresh, SupervisorTiming timing) {
  // beat and sleep are copied before timing moves into the Supervisor.
  auto beat = timing.beat;
  auto sleep = timing.sleep;
  Supervisor supervisor(std::move(commands), std::move(tap), std::move(status), std::move(refresh),
                        std::move(timing));
  while (!stop->load()) {
    // Sleeping comes first, so the first cycle runs one beat after start.
    sleep(beat);
    supervisor.cycle();
  }
  supervisor.shutdown(tap_thread);
}

}  // namespace tapline
