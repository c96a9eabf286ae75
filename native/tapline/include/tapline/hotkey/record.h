// Hotkey recording below the JavaScript layer: the handler that follows the keys the user
// presses and reports the hotkey as it takes shape, the guard that the JavaScript object owns,
// and the recording's pump. While a recording lives, every hotkey handler is inactive.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tapline/channel.h"
#include "tapline/event.h"
#include "tapline/platform/macos/mod.h"
#include "tapline/status.h"

namespace tapline {

struct RecordingEvent {
  enum class Kind { Candidate, Recorded, Cancelled } kind;
  Hotkey hotkey;  // Candidate and Recorded
};

// Clears the recording's live flag; the one that clears it decrements the live-recording
// count, so the count drops exactly once whoever ends the recording first.
void end_recording(std::atomic<bool>& active);

class RecordingHandler : public KeyHandler {
 public:
  RecordingHandler(Sender<RecordingEvent> events_tx, Receiver<Signal> stop_rx,
                   std::shared_ptr<std::atomic<bool>> active);
  bool handle(const KeyEvent& event) override;
  Hotkey recorded_hotkey() const;

 private:
  struct Candidate {
    Key key;
    Modifiers modifiers;
  };
  void finish();

  Sender<RecordingEvent> events_tx_;
  Receiver<Signal> stop_rx_;
  std::optional<Candidate> candidate_;
  std::optional<Hotkey> last_emitted_;
  std::vector<Key> pressed_;  // few keys at a time: a small list is the set
  std::vector<Key> seen_;
  Modifiers accumulated_ = 0;
  std::shared_ptr<std::atomic<bool>> active_;
  bool done_ = false;
};

inline Hotkey recorded_hotkey(const RecordingHandler& handler) { return handler.recorded_hotkey(); }

// The native state of a JavaScript recording. Dropping it cancels the recording (and ends its
// count as a live recording unless it finished already), on every path.
class RecordingGuard {
 public:
  RecordingGuard(Sender<Signal> stop_tx, std::shared_ptr<StatusCell> status,
                 std::shared_ptr<std::atomic<bool>> active)
      : stop_tx_(std::move(stop_tx)), status_(std::move(status)), active_(std::move(active)) {}
  RecordingGuard(RecordingGuard&&) = default;
  // The guard assigned over ends its own recording first, as if it were dropped.
  RecordingGuard& operator=(RecordingGuard&& other) noexcept {
    if (this != &other) {
      if (active_) end_recording(*active_);
      stop_tx_ = std::move(other.stop_tx_);
      status_ = std::move(other.status_);
      active_ = std::move(other.active_);
    }
    return *this;
  }
  ~RecordingGuard() {
    if (active_) end_recording(*active_);
  }
  uint8_t status() const { return status_->status_byte.load(); }
  void set_status_cell(std::shared_ptr<StatusCell> status) { status_ = std::move(status); }

 private:
  Sender<Signal> stop_tx_;
  std::shared_ptr<StatusCell> status_;
  std::shared_ptr<std::atomic<bool>> active_;
};

struct RecordingRegistration {
  std::optional<RecordingGuard> guard;
  Receiver<RecordingEvent> events_rx;
  Receiver<Signal> stop_rx;
  std::shared_ptr<OwnerToken> owner;
  std::shared_ptr<Runtime> runtime;
};

// Counts a new live recording and hands its handler to the runtime.
RecordingRegistration register_recording();

// As the binding's pump, for recording events.
void recording_pump(RecordingRegistration registration,
                    std::function<void(const RecordingEvent&)> deliver,
                    Receiver<Signal> ended = {});

}  // namespace tapline
