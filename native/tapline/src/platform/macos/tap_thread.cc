// The event-tap thread: owns the session's keyboard tap, turns its events into KeyEvents,
// keeps the book of held and swallowed keys, and lets the dispatcher's answer decide each
// event's fate. A key whose press was swallowed stays swallowed through its repeats and its
// release, so that no application sees half a keystroke.
#include <algorithm>
#include <chrono>
#include <vector>

#include "tapline/platform/macos/mod.h"

namespace tapline {
namespace {

namespace p = vumo::platform;

constexpr uint16_t kCapsLockKeycode = 57;
constexpr uint16_t kFnKeycode = 63;
// Keycodes that macOS sends along with Fn and the globe key; they carry no key of their own.
constexpr uint16_t kFnCompanionKeycode = 179;
constexpr uint16_t kNoKeycode = 255;

// Side bits of each group, and the left key's bit.
struct SideGroup {
  Modifiers bit;
  uint8_t sides;
  uint8_t left;
};
constexpr SideGroup kSideGroups[] = {
    {modifier::Shift, 0x03, 0x01},
    {modifier::Ctrl, 0x0C, 0x04},
    {modifier::Alt, 0x30, 0x10},
    {modifier::Super, 0xC0, 0x40},
};

void sync_side_bits(TapContext& context, Modifiers modifiers) {
  for (const SideGroup& group : kSideGroups) {
    if (!(modifiers & group.bit)) {
      context.side_bits &= ~group.sides;
    } else if (!(context.side_bits & group.sides)) {
      context.side_bits |= group.left;
    }
  }
}

bool released(uint16_t keycode) {
  return keycode == kCapsLockKeycode || !p::eventSourceKeyState(keycode);
}

KeyEvent synthetic_up(const Key& key) {
  return KeyEvent{key, modifiers_from_flags(p::eventSourceFlagsState()), KeyState::Up, false};
}

// The supervisor took the live tap (it is invalidated and delivers nothing more).
bool port_taken(TapContext& context) {
  std::lock_guard<std::mutex> lock(context.tap->mutex);
  return context.tap->port == nullptr;
}

void handle_command(TapContext& context, TapCommand command, bool& shutdown) {
  switch (command.kind) {
    case TapCommand::Kind::Start:
      command.ack.send(start_tap(context));  // the supervisor may have stopped waiting
      command.ack.reset();
      break;
    case TapCommand::Kind::Stop:
      stop_tap(context);
      break;
    case TapCommand::Kind::Shutdown:
      shutdown = true;
      break;
  }
}

}  // namespace

void run_tap_thread(Dispatcher dispatcher, std::shared_ptr<TapCell> tap,
                    Receiver<TapCommand> commands) {
  auto context = std::make_unique<TapContext>(std::move(dispatcher), std::move(tap));
  bool shutdown = false;
  while (!shutdown) {
    RecvResult<TapCommand> next = commands.tryRecv();
    if (next.status == RecvStatus::kValue) {
      handle_command(*context, std::move(*next.value), shutdown);
      continue;
    }
    if (context->port) {
      p::runLoopRunInMode(0.1, true);
      if (port_taken(*context)) teardown_tap(*context);
      continue;
    }
    next = commands.recvTimeout(std::chrono::milliseconds(100));
    if (next.status == RecvStatus::kValue) {
      handle_command(*context, std::move(*next.value), shutdown);
    } else if (next.status == RecvStatus::kDisconnected) {
      break;
    }
  }
  // No application may see the release of a key whose press it never saw: such releases are
  // still swallowed until they have all come, or the wait is over.
  const auto deadline = std::chrono::steady_clock::now() + kSwallowedReleaseWait;
  while (context->port && !context->swallowed_keys.empty() && !port_taken(*context)) {
    const auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    p::runLoopRunInMode(std::min(left.count(), 0.1), true);
  }
  stop_tap(*context);
  context.reset();  // drops every handler entry, which ends their pumps
}

bool start_tap(TapContext& context) {
  if (context.port) return true;
  p::EventTapPortRef port = p::eventTapCreate(kKeyboardMask, tap_callback, &context);
  if (!port) return false;
  p::RunLoopSourceRef source = p::machPortCreateRunLoopSource(port);
  if (!source) return false;  // releasing the port removes the tap

  context.side_bits = 0;
  for (const SideModifierKey& side : SIDE_MODIFIER_KEYS) {
    if (p::eventSourceKeyState(keycode_from_key(Key::of(side.kind)))) {
      context.side_bits |= side.side_bit;
    }
  }
  resync_modifiers(context);

  p::runLoopAddSource(p::runLoopGetCurrent(), source);
  p::eventTapEnable(port, true);
  {
    std::lock_guard<std::mutex> lock(context.tap->mutex);
    context.tap->port = port;
  }
  context.port = std::move(port);
  context.source = std::move(source);
  return true;
}

void stop_tap(TapContext& context) {
  p::EventTapPortRef taken;
  {
    std::lock_guard<std::mutex> lock(context.tap->mutex);
    taken = std::move(context.tap->port);
    context.tap->port.reset();
  }
  teardown_tap(context);
}

void teardown_tap(TapContext& context) {
  p::EventTapPortRef port = std::move(context.port);
  p::RunLoopSourceRef source = std::move(context.source);
  context.port.reset();
  context.source.reset();
  if (port && source) {
    p::runLoopRemoveSource(p::runLoopGetCurrent(), source);
    p::machPortInvalidate(port);
  }
}

void resync_modifiers(TapContext& context) {
  std::erase_if(context.swallowed_keys, [](uint16_t keycode) { return released(keycode); });
  std::vector<uint16_t> gone;
  for (uint16_t keycode : context.pressed_keys) {
    if (released(keycode)) gone.push_back(keycode);
  }
  for (uint16_t keycode : gone) context.pressed_keys.erase(keycode);
  for (uint16_t keycode : gone) {
    context.dispatcher.dispatch(synthetic_up(key_from_keycode(keycode)));
  }
}

bool dispatch_key_event(TapContext& context, uint16_t keycode, const KeyEvent& event) {
  if (event.state == KeyState::Up) {
    if (context.pressed_keys.erase(keycode) > 0) context.dispatcher.dispatch(event);
    return false;
  }
  if (event.repeat) return context.dispatcher.dispatch(event);
  if (context.pressed_keys.count(keycode)) {
    // Its Up was lost: close the old press before the new one.
    context.dispatcher.dispatch(synthetic_up(event.key));
  } else {
    context.pressed_keys.insert(keycode);
  }
  return context.dispatcher.dispatch(event);
}

p::KeyboardEvent* tap_callback(p::EventTapProxy, uint32_t type, p::KeyboardEvent* event,
                               void* user_info) {
  TapContext& context = *static_cast<TapContext*>(user_info);
  if (type == p::kEventTapDisabledByTimeout) {
    resync_modifiers(context);
    std::lock_guard<std::mutex> lock(context.tap->mutex);
    if (context.tap->port && p::machPortIsValid(context.tap->port)) {
      p::eventTapEnable(context.tap->port, true);
    }
    return event;
  }
  if (type == p::kEventTapDisabledByUserInput) {
    context.tap->disabled_by_user_input.store(true);
    return event;
  }
  if (type != p::kEventKeyDown && type != p::kEventKeyUp && type != p::kEventFlagsChanged) {
    return event;
  }

  const uint16_t keycode = event->keycode;
  const bool repeat = type == p::kEventKeyDown && event->autorepeat != 0;
  const Modifiers modifiers = modifiers_from_flags(event->flags);

  Key key;
  if (keycode == kFnCompanionKeycode) {
    if (context.swallowed_keys.count(kFnKeycode) || context.fn_release_swallowed) return nullptr;
    key = Key{kind::Unknown, kFnCompanionKeycode};
  } else {
    key = key_from_keycode(keycode);
  }

  KeyState state;
  if (type == p::kEventKeyDown || type == p::kEventKeyUp) {
    state = type == p::kEventKeyDown ? KeyState::Down : KeyState::Up;
    sync_side_bits(context, modifiers);
    if (keycode == kFnCompanionKeycode || keycode == kNoKeycode) return event;
  } else if (keycode == kCapsLockKeycode) {
    sync_side_bits(context, modifiers);
    // Caps Lock reports each press as one flags change; handlers see a whole keystroke and
    // the event itself always passes.
    dispatch_key_event(context, keycode, KeyEvent{key, modifiers, KeyState::Down, false});
    dispatch_key_event(context, keycode, KeyEvent{key, modifiers, KeyState::Up, false});
    return event;
  } else if (keycode == kFnCompanionKeycode || keycode == kNoKeycode) {
    sync_side_bits(context, modifiers);
    return event;
  } else if (key.kind < kind::CapsLock) {
    const Modifiers group = MODIFIER_BIT_OF_KEY[key.kind];
    const uint8_t side = SIDE_MODIFIER_KEYS[key.kind].side_bit;
    if (!(modifiers & group)) {
      context.side_bits &= ~side;
      state = KeyState::Up;
    } else if (context.side_bits & side) {
      context.side_bits &= ~side;  // the other key of the pair still holds the group
      state = KeyState::Up;
    } else {
      context.side_bits |= side;
      state = KeyState::Down;
    }
    sync_side_bits(context, modifiers);
  } else if (keycode == kFnKeycode) {
    state = (event->flags & p::kEventFlagMaskSecondaryFn) ? KeyState::Down : KeyState::Up;
    sync_side_bits(context, modifiers);
  } else {
    sync_side_bits(context, modifiers);
    return event;
  }

  const bool swallow =
      dispatch_key_event(context, keycode, KeyEvent{key, modifiers, state, repeat});

  if (state == KeyState::Up) {
    const bool was_swallowed = context.swallowed_keys.erase(keycode) > 0;
    if (keycode == kFnKeycode) context.fn_release_swallowed = was_swallowed;
    return was_swallowed ? nullptr : event;
  }
  if (keycode == kFnKeycode) context.fn_release_swallowed = false;
  if (context.swallowed_keys.count(keycode)) return nullptr;
  if (repeat) return swallow ? nullptr : event;
  if (swallow) {
    context.swallowed_keys.insert(keycode);
    return nullptr;
  }
  return event;
}

}  // namespace tapline
