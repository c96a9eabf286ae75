/*
 * Records a new hotkey from what the user presses. A RecordingHandler on the tap thread tracks
 * keys held and seen and the union of their modifiers, sends a Candidate whenever the proposed
 * hotkey changes, and ends with Recorded or Cancelled. register_recording raises
 * active_recordings, which suspends every hotkey binding. A shared atomic flag makes sure only the
 * first end_recording call lowers the count. recording_pump relays events until the event channel
 * closes or a stop channel disconnects, then releases its owner token so the dispatcher drops the
 * handler.
 */
#include "tapline/hotkey/record.h"

#include <algorithm>

namespace tapline {
namespace {

bool contains(const std::vector<Key>& keys, const Key& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Modifier keys other than Caps Lock, which records as an ordinary key.
bool is_recording_modifier(const Key& key) {
  return key.kind <= kind::Fn && key.kind != kind::CapsLock;
}

}  // namespace

void end_recording(std::atomic<bool>& active) {
  // exchange returns the old value, so only the first caller that finds true decrements; later
  // calls do nothing.
  if (active.exchange(false)) active_recordings.fetch_sub(1);
}

RecordingHandler::RecordingHandler(Sender<RecordingEvent> events_tx, Receiver<Signal> stop_rx,
                                   std::shared_ptr<std::atomic<bool>> active)
    : events_tx_(std::move(events_tx)), stop_rx_(std::move(stop_rx)), active_(std::move(active)) {}

Hotkey RecordingHandler::recorded_hotkey() const {
  // A non-modifier key, or Caps Lock, wins first; otherwise a lone modifier key whose bit is all
  // that was accumulated becomes the hotkey (left Shift alone gives that Shift key with no
  // modifiers); anything else is modifier-only, e.g. Ctrl then Alt gives Ctrl|Alt with no key.
  if (candidate_) return Hotkey{candidate_->key, candidate_->modifiers};
  if (seen_.size() == 1 && is_recording_modifier(seen_[0]) &&
      MODIFIER_BIT_OF_KEY[seen_[0].kind] == accumulated_) {
    // Fn alone becomes a modifier-only Fn hotkey rather than a key.
    if (seen_[0].kind == kind::Fn) return Hotkey{std::nullopt, modifier::Fn};
    return Hotkey{Key::of(seen_[0].kind), 0};
  }
  return Hotkey{std::nullopt, accumulated_};
}

void RecordingHandler::finish() {
  // Once done, handle returns false at once, so this handler stops swallowing.
  done_ = true;
  events_tx_.reset();  // the pump ends after delivering the final event
  end_recording(*active_);
}

bool RecordingHandler::handle(const KeyEvent& event) {
  if (done_) return false;
  if (!events_tx_) return false;
  if (stop_rx_.isDisconnected()) {
    events_tx_.reset();
    return false;
  }
  std::optional<RecordingEvent> out;
  bool finishing = false;
  if (event.state == KeyState::Down) {
    if (event.repeat) {
      // nothing changes while a key repeats
    } else if (event.key.kind == kind::Escape && event.modifiers == 0) {
      out = RecordingEvent{RecordingEvent::Kind::Cancelled, {}};
      finishing = true;
    } else {
      // Keys from events keep their keycode; the hotkey names the kind alone.
      Key key = event.key.kind == kind::Unknown ? event.key : Key::of(event.key.kind);
      if (!contains(pressed_, key)) pressed_.push_back(key);
      if (!contains(seen_, key)) seen_.push_back(key);
      // Modifiers only accumulate; releasing one never removes its bit.
      accumulated_ |= event.modifiers;
      // A later non-modifier key replaces the candidate, keeping the modifiers held at its own
      // press.
      if (key.kind > kind::Fn || key.kind == kind::CapsLock) {
        candidate_ = Candidate{key, event.modifiers};
      }
      Hotkey now = recorded_hotkey();
      // A Candidate is sent only on change; pressing Shift again after it was counted sends
      // nothing.
      if (!last_emitted_ || !(*last_emitted_ == now)) {
        last_emitted_ = now;
        out = RecordingEvent{RecordingEvent::Kind::Candidate, now};
      }
    }
  } else {
    Key key = event.key.kind == kind::Unknown ? event.key : Key::of(event.key.kind);
    std::erase(pressed_, key);
    // Recording ends only when all keys are up and no modifier is reported; if nothing was
    // gathered it keeps waiting.
    if (event.modifiers == 0 && pressed_.empty() && (candidate_ || accumulated_ != 0)) {
      out = RecordingEvent{RecordingEvent::Kind::Recorded, recorded_hotkey()};
      finishing = true;
    }
  }
  if (out && events_tx_) events_tx_.send(*out);
  if (finishing) finish();
  // Every event reaching a live recording is swallowed, since the dispatcher ORs the handlers'
  // answers.
  return true;
}

RecordingRegistration register_recording() {
  auto [stop_tx, stop_rx] = channel<Signal>();
  auto [events_tx, events_rx] = channel<RecordingEvent>();
  // The flag is shared by the guard and the handler, so either can end the count.
  auto active = std::make_shared<std::atomic<bool>>(true);
  active_recordings.fetch_add(1);

  RecordingRegistration registration;
  // From here the guard owns the count, so every later path ends it exactly once.
  registration.guard.emplace(std::move(stop_tx), nullptr, active);
  {
    std::lock_guard<std::mutex> lock(runtime_registry().mutex);
    registration.runtime = acquire_runtime();
    registration.owner = std::make_shared<OwnerToken>();
    HandlerEntry entry{std::make_unique<RecordingHandler>(std::move(events_tx), stop_rx, active),
                       registration.owner};
    registration.runtime->handler_tx.send(std::move(entry));
  }
  // The status cell exists only once a runtime is acquired, so the guard gets it after creation.
  registration.guard->set_status_cell(registration.runtime->status_cell);
  registration.events_rx = std::move(events_rx);
  registration.stop_rx = std::move(stop_rx);
  return registration;
}

void recording_pump(RecordingRegistration registration,
                    std::function<void(const RecordingEvent&)> deliver, Receiver<Signal> ended) {
  if (!ended) ended = never_signal();
  for (;;) {
    size_t ready = selectReady({&registration.stop_rx.selectable(), &ended.selectable(),
                                &registration.events_rx.selectable()});
    // Indexes 0 and 1 are the stop channels, which signal by disconnecting.
    if (ready < 2) break;
    RecvResult<RecordingEvent> next = registration.events_rx.tryRecv();
    if (next.status == RecvStatus::kDisconnected) break;
    if (next.status == RecvStatus::kValue) deliver(*next.value);
  }
  registration.owner.reset();
  registration.runtime.reset();
  registration.events_rx.reset();
  registration.stop_rx.reset();
  deliver = nullptr;
}

}  // namespace tapline
