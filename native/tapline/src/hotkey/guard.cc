/*
 * Watches the tap thread's key events for one configured hotkey and turns them into Down and Up
 * events, where Up carries how long the hotkey was held. register_handler creates three channels:
 * control carries the enable flag, stop signals by disconnecting, and events carries the output.
 * It sends a HotkeyHandler to the shared runtime under the registry lock and returns the other
 * channel ends with a guard. Before each key event the handler drains control messages, and it
 * stays inactive while any recording runs. hotkey_pump delivers events on the caller's thread
 * until a stop channel disconnects or the event channel closes.
 */
#include "tapline/hotkey/guard.h"

namespace tapline {

double HotkeyEvent::held_for_ms() const {
  // Whole seconds and the nanosecond remainder are converted separately; e.g. 1.25 s held gives (1
  // + 0.25e9/1e9) * 1000 = 1250 ms.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(held);
  auto nanos = held - seconds;
  return (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000;
}

bool modifiers_match(uint16_t kind, Modifiers hotkey_modifiers, Modifiers event_modifiers) {
  // Only the bits left by own_modifier_mask for the key's kind and by Defined are compared, and
  // they must equal the hotkey's exactly, so an extra held modifier fails the match.
  return (event_modifiers & own_modifier_mask(kind) & modifier::Defined) == hotkey_modifiers;
}

HotkeyHandler::HotkeyHandler(Receiver<bool> control_rx, Sender<HotkeyEvent> events_tx,
                             Receiver<Signal> stop_rx, Hotkey hotkey, Suppression suppression,
                             Clock now)
    : control_rx_(std::move(control_rx)),
      events_tx_(std::move(events_tx)),
      stop_rx_(std::move(stop_rx)),
      hotkey_(hotkey),
      suppression_(suppression),
      now_(std::move(now)) {}

void HotkeyHandler::send(HotkeyEvent event) {
  if (events_tx_) events_tx_.send(event);  // a pump that is gone is no matter
}

void HotkeyHandler::release() {
  // Without an open press nothing is sent, so a stray or repeated release yields no Up.
  if (!pressed_at_) return;
  auto elapsed = now_() - *pressed_at_;
  pressed_at_.reset();
  // A clock that stepped back between press and release would give a negative duration; zero is
  // sent instead.
  if (elapsed.count() < 0) elapsed = elapsed.zero();
  send(HotkeyEvent{HotkeyEvent::Kind::Up,
                   std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)});
}

bool HotkeyHandler::handle(const KeyEvent& event) {
  if (!events_tx_) return false;
  // Dropping the sender makes every later call return false at once and lets the pump see the
  // event channel close.
  if (stop_rx_.isDisconnected()) {
    events_tx_.reset();
    return false;
  }
  // Every pending message is taken and the last one wins; true then false leaves the binding
  // disabled.
  for (;;) {
    RecvResult<bool> control = control_rx_.tryRecv();
    if (control.status != RecvStatus::kValue) break;
    enabled_ = *control.value;
  }
  // A running recording suspends the binding so the keys being recorded do not fire it.
  active_ = enabled_ && active_recordings.load() == 0;

  const Modifiers held = event.modifiers & modifier::Defined;
  if (!hotkey_.key) {
    if (held == hotkey_.modifiers) {
      if (!active_) return false;
      if (!pressed_at_) {
        pressed_at_ = now_();
        send(HotkeyEvent{HotkeyEvent::Kind::Down});
      }
    } else if ((event.modifiers & hotkey_.modifiers) != hotkey_.modifiers) {
      release();
    }
  } else if (event.key == *hotkey_.key && !event.repeat) {
    // Up closes the press even while inactive, so a press opened before disabling still ends.
    if (event.state == KeyState::Up) {
      release();
    } else {
      if (!active_) return false;
      if (!pressed_at_ && modifiers_match(hotkey_.key->kind, hotkey_.modifiers, event.modifiers)) {
        pressed_at_ = now_();
        send(HotkeyEvent{HotkeyEvent::Kind::Down});
      }
    }
  }

  if (!active_ || suppression_ != Suppression::Swallow) return false;
  if (hotkey_.key && event.key == *hotkey_.key) return pressed_at_.has_value();
  const uint16_t k = event.key.kind;
  // MODIFIER_BIT_OF_KEY is read only for kinds up to Fn, excluding Caps Lock; these modifier keys
  // are swallowed only while a press is open.
  if (k <= kind::Fn && k != kind::CapsLock && (MODIFIER_BIT_OF_KEY[k] & hotkey_.modifiers)) {
    return pressed_at_.has_value();
  }
  return false;
}

Registration register_handler(const Hotkey& hotkey, Suppression suppression) {
  auto [control_tx, control_rx] = channel<bool>();
  auto [stop_tx, stop_rx] = channel<Signal>();
  auto [events_tx, events_rx] = channel<HotkeyEvent>();

  Registration registration;
  {
    // Holding the lock keeps acquire_runtime and the send to that runtime's handler channel
    // together.
    std::lock_guard<std::mutex> lock(runtime_registry().mutex);
    registration.runtime = acquire_runtime();
    registration.owner = std::make_shared<OwnerToken>();
    HandlerEntry entry{std::make_unique<HotkeyHandler>(control_rx, std::move(events_tx), stop_rx,
                                                       hotkey, suppression),
                       registration.owner};
    // A tap thread that is gone drops the entry; such a binding never sees an event.
    registration.runtime->handler_tx.send(std::move(entry));
  }
  registration.guard.emplace(control_tx, std::move(stop_tx), registration.runtime->status_cell);
  registration.control_tx = std::move(control_tx);
  registration.events_rx = std::move(events_rx);
  registration.stop_rx = std::move(stop_rx);
  return registration;
}

void hotkey_pump(Registration registration, std::function<void(const HotkeyEvent&)> deliver,
                 Receiver<Signal> ended) {
  if (!ended) ended = never_signal();
  for (;;) {
    size_t ready = selectReady({&registration.stop_rx.selectable(), &ended.selectable(),
                                &registration.events_rx.selectable()});
    // Index 2 is the event channel; only then is a receive attempted.
    if (ready < 2) break;  // the stop channels only ever disconnect
    RecvResult<HotkeyEvent> next = registration.events_rx.tryRecv();
    if (next.status == RecvStatus::kDisconnected) break;
    if (next.status == RecvStatus::kValue) deliver(*next.value);
  }
  // Expiring the owner token makes the dispatcher drop this handler at its next event; dropping
  // the runtime share may end the runtime if it was the last holder.
  registration.owner.reset();
  registration.runtime.reset();
  registration.control_tx.reset();
  registration.events_rx.reset();
  registration.stop_rx.reset();
  deliver = nullptr;
}

}  // namespace tapline
