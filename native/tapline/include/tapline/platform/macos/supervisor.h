// The permission supervisor: on a fixed beat it probes whether a tap could be created, tells
// the tap thread to start or stop the real tap, and publishes the result as the status.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "tapline/channel.h"
#include "tapline/platform/macos/mod.h"
#include "tapline/status.h"

namespace tapline {

using MonotonicTime = std::chrono::steady_clock::time_point;

// The supervisor's clock and beat; tests replace them to avoid waiting on wall-clock time.
struct SupervisorTiming {
  std::chrono::milliseconds beat{200};
  std::chrono::milliseconds probe_interval{1000};
  std::chrono::milliseconds ack_timeout{2000};
  std::chrono::milliseconds disabled_limit{1000};
  std::function<MonotonicTime()> now = [] { return std::chrono::steady_clock::now(); };
  // Sleeps the whole beat, resuming after interruptions.
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

// The state of one supervisor and the work of one beat, separate from the loop so that a test
// can run beat by beat.
class Supervisor {
 public:
  Supervisor(Sender<TapCommand> commands, std::shared_ptr<TapCell> tap,
             std::shared_ptr<StatusCell> status, std::shared_ptr<std::atomic<bool>> refresh,
             SupervisorTiming timing = {});

  // Probe slot, start or stop of the tap, status publication.
  void cycle();
  // Tells the tap thread to end and joins it.
  void shutdown(ThreadHandle& tap_thread);

  bool running() const { return running_; }

 private:
  enum class Trust { Untrusted, Trusted, Unknown };
  void stop();

  Sender<TapCommand> commands_;
  std::shared_ptr<TapCell> tap_;
  std::shared_ptr<StatusCell> status_;
  std::shared_ptr<std::atomic<bool>> refresh_;
  SupervisorTiming timing_;
  Trust remembered_ = Trust::Unknown;
  MonotonicTime next_probe_;
  bool running_ = false;
  std::optional<MonotonicTime> disabled_since_;
};

// The supervisor thread's main function.
void run_supervisor(Sender<TapCommand> commands, ThreadHandle tap_thread,
                    std::shared_ptr<TapCell> tap, std::shared_ptr<StatusCell> status,
                    std::shared_ptr<std::atomic<bool>> stop,
                    std::shared_ptr<std::atomic<bool>> refresh, SupervisorTiming timing = {});

// The probe tap's callback; the probe tap is never enabled, so it never runs.
vumo::platform::KeyboardEvent* probe_callback(vumo::platform::EventTapProxy proxy, uint32_t type,
                                              vumo::platform::KeyboardEvent* event,
                                              void* user_info);

}  // namespace tapline
