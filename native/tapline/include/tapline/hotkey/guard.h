// Hotkey bindings below the JavaScript layer: the handler that decides on the tap thread when
// the hotkey goes down and up and what to swallow, the registration that hands it to the
// runtime, the guard that the JavaScript object owns, and the event pump between them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "tapline/channel.h"
#include "tapline/event.h"
#include "tapline/platform/macos/mod.h"
#include "tapline/status.h"

namespace tapline {

enum class Suppression : uint8_t { Swallow = 0, Pass = 1 };

struct HotkeyEvent {
  enum class Kind { Down, Up } kind;
  std::chrono::nanoseconds held{0};  // Up only

  // The held duration in milliseconds, as the host sees it.
  double held_for_ms() const;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;
inline Clock steady_now() {
  return [] { return std::chrono::steady_clock::now(); };
}

// The trigger's own modifier bit is ignored; any other extra modifier fails the match.
bool modifiers_match(uint16_t kind, Modifiers hotkey_modifiers, Modifiers event_modifiers);

class HotkeyHandler : public KeyHandler {
 public:
  HotkeyHandler(Receiver<bool> control_rx, Sender<HotkeyEvent> events_tx, Receiver<Signal> stop_rx,
                Hotkey hotkey, Suppression suppression, Clock now = steady_now());
  bool handle(const KeyEvent& event) override;

 private:
  void send(HotkeyEvent event);
  void release();

  Receiver<bool> control_rx_;
  Sender<HotkeyEvent> events_tx_;
  Receiver<Signal> stop_rx_;
  std::optional<std::chrono::steady_clock::time_point> pressed_at_;
  Hotkey hotkey_;
  Suppression suppression_;
  bool active_ = true;
  bool enabled_ = true;
  Clock now_;
};

// The native state of a JavaScript binding; dropping it stops the binding.
class HotkeyGuard {
 public:
  HotkeyGuard(Sender<bool> control_tx, Sender<Signal> stop_tx, std::shared_ptr<StatusCell> status)
      : control_tx_(std::move(control_tx)),
        stop_tx_(std::move(stop_tx)),
        status_(std::move(status)) {}
  // false pauses, true resumes, from the handler's next key event on.
  void send_control(bool enabled) const { control_tx_.send(enabled); }
  uint8_t status() const { return status_->status_byte.load(); }

 private:
  Sender<bool> control_tx_;
  Sender<Signal> stop_tx_;
  std::shared_ptr<StatusCell> status_;
};

struct Registration {
  Sender<bool> control_tx;
  std::optional<HotkeyGuard> guard;
  Receiver<HotkeyEvent> events_rx;
  Receiver<Signal> stop_rx;
  std::shared_ptr<OwnerToken> owner;
  std::shared_ptr<Runtime> runtime;
};

Registration register_handler(const Hotkey& hotkey, Suppression suppression);

// The event pump: hands each event to `deliver` until the binding is stopped or `ended`
// disconnects (the host's environment is going away; both win over queued events) or its
// handler is gone. Everything the registration still holds is released on return, the
// runtime reference last but one and `deliver` last.
void hotkey_pump(Registration registration, std::function<void(const HotkeyEvent&)> deliver,
                 Receiver<Signal> ended = {});

}  // namespace tapline
