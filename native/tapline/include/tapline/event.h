// Keys, modifiers and hotkeys, their tables against the virtual keycodes and event flags, and
// the hotkey text form that crosses the JavaScript boundary. Pure and thread-agnostic.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tapline {

// Key kinds; the values are fixed (they are part of the Hotkey encoding).
namespace kind {
constexpr uint16_t ShiftLeft = 0, ShiftRight = 1, ControlLeft = 2, ControlRight = 3, AltLeft = 4,
                   AltRight = 5, SuperLeft = 6, SuperRight = 7, CapsLock = 8, Fn = 9, Escape = 10,
                   Tab = 11, Space = 12, Return = 13, Delete = 14, ArrowUp = 15, ArrowDown = 16,
                   ArrowLeft = 17, ArrowRight = 18, F1 = 19, F20 = 38, A = 39, Z = 64, Digit0 = 65,
                   Digit9 = 74, BackQuote = 75, Minus = 76, Equal = 77, LeftBracket = 78,
                   RightBracket = 79, Semicolon = 80, Quote = 81, Backslash = 82, Comma = 83,
                   Period = 84, Slash = 85, Unknown = 86;
constexpr uint16_t B = A + 1;
// Stands for an absent key in the 64-bit encoding of a Hotkey.
constexpr uint16_t None = 0xFFFF;
}  // namespace kind

struct Key {
  uint16_t kind = kind::Unknown;
  uint16_t code = 0;  // the virtual keycode; meaningful for equality only when Unknown

  static Key of(uint16_t k, uint16_t c = 0) { return Key{k, c}; }
  bool isModifierKey() const { return kind <= kind::Fn; }
  friend bool operator==(const Key& a, const Key& b) {
    return a.kind == b.kind && (a.kind != kind::Unknown || a.code == b.code);
  }
};

using Modifiers = uint32_t;
namespace modifier {
constexpr Modifiers Shift = 0x01, Ctrl = 0x02, Alt = 0x04, Super = 0x08, Fn = 0x10;
constexpr Modifiers Defined = 0x1F;
}  // namespace modifier

struct Hotkey {
  std::optional<Key> key;  // absent: a modifier-only hotkey
  Modifiers modifiers = 0;

  // kind in bits 0-15, code in bits 16-31, modifiers in bits 32-63; kind 0xFFFF = no key.
  uint64_t encode() const;
  static Hotkey decode(uint64_t bits);
  friend bool operator==(const Hotkey& a, const Hotkey& b) {
    return a.modifiers == b.modifiers && a.key == b.key;
  }
};

enum class KeyState : uint8_t { Down = 0, Up = 1 };

struct KeyEvent {
  Key key;
  Modifiers modifiers = 0;
  KeyState state = KeyState::Down;
  bool repeat = false;
};

struct KeyName {
  uint16_t kind;
  const char* name;
};
struct ModifierName {
  Modifiers bit;
  const char* name;
};
struct SideModifierKey {
  uint16_t kind;
  uint8_t side_bit;
};

extern const std::array<KeyName, 50> KEY_NAMES;
extern const std::array<ModifierName, 5> MODIFIER_NAMES;
extern const std::array<uint16_t, 127> KEYCODE_TO_KEY;
extern const std::array<Modifiers, 10> MODIFIER_BIT_OF_KEY;
extern const std::array<SideModifierKey, 8> SIDE_MODIFIER_KEYS;

// The mask that clears a key's own modifier bit (all ones for kinds above 9).
Modifiers own_modifier_mask(uint16_t kind);
// The Modifiers bit a modifier key sets (0 for CapsLock and every other kind).
Modifiers modifier_bit_of_key(uint16_t kind);

// The five modifier bits of an event's flags.
Modifiers modifiers_from_flags(uint64_t flags);

Key key_from_keycode(uint16_t keycode);
uint16_t keycode_from_key(const Key& key);
// "ShiftLeft", "A", "7", "Unknown(0x7F)".
std::string key_text(const Key& key);

// The Hotkey, or one of "empty hotkey", "trigger key must be the last token",
// "unrecognized key".
std::variant<Hotkey, std::string> parse_hotkey(std::string_view text);
std::string format_hotkey(const Hotkey& hotkey);

}  // namespace tapline
