/*
 * Implements the key tables and the hotkey text form declared in event.h. One table, ordered by
 * kind, gives each named kind its virtual keycode, and the reverse keycode-to-kind table is built
 * from it at compile time. parse_hotkey splits the text on '+', reads modifier tokens until the
 * first token that is not one, and then takes exactly one trigger. format_hotkey writes the named
 * modifiers in a fixed order, then any extra bits as one hex token, then the key.
 */
#include "tapline/event.h"

#include <cstdio>
#include <vector>

namespace tapline {
namespace {

// Keycode of each named kind 0-85, in kind order.
constexpr std::array<uint16_t, 86> kKeycodeOfKind = {
    56,  60,  59,  62,  58,  61,  55,  54,  57,  63,               // modifiers
    53,  48,  49,  36,  51,  126, 125, 123, 124,                   // Escape ... ArrowRight
    122, 120, 99,  118, 96,  97,  98,  100, 101, 109,              // F1-F10
    103, 111, 105, 107, 113, 106, 64,  79,  80,  90,               // F11-F20
    0,   11,  8,   2,   14,  3,   5,   4,   34,  38,  40, 37, 46,  // A-M
    45,  31,  35,  12,  15,  1,   17,  32,  9,   13,  7,  16, 6,   // N-Z
    29,  18,  19,  20,  21,  23,  22,  26,  28,  25,               // 0-9
    50,  27,  24,  33,  30,  41,  39,  42,  43,  47,  44,          // BackQuote ... Slash
};

// Every slot starts as Unknown, so keycodes that no kind claims stay Unknown. Each kind index is
// then written at its keycode's slot, so if two kinds shared a keycode the later one would win.
// For example, ShiftLeft (kind 0, keycode 56) gives table[56] = 0.
constexpr std::array<uint16_t, 127> buildKeycodeToKey() {
  std::array<uint16_t, 127> table{};
  for (auto& entry : table) entry = kind::Unknown;
  for (uint16_t k = 0; k < kKeycodeOfKind.size(); ++k) table[kKeycodeOfKind[k]] = k;
  return table;
}

// ASCII only and independent of locale; every other byte is returned unchanged.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Differing lengths fail at once; only ASCII letters compare without case, and every other byte
// must match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An optional single "+" then one or more digits of `base`, value at most `max`.
std::optional<uint64_t> parseUnsigned(std::string_view text, int base, uint64_t max) {
  // The check after each digit stops the value before it can wrap: with max at most 0xFFFFFFFF,
  // value*16+15 always fits in 64 bits. For example, "+7F" in base 16 gives 127, and "" or "+"
  // alone gives nothing.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int digit = base == 16 ? hexValue(c) : (isAsciiDigit(c) ? c - '0' : -1);
    if (digit < 0) return std::nullopt;
    value = value * base + digit;
    if (value > max) return std::nullopt;
  }
  return value;
}

// The bits of a modifier token, or nothing when the token is not one.
std::optional<Modifiers> modifierToken(std::string_view token) {
  // CapsLock is never taken as a modifier word, so it can only be the trigger.
  if (equalsIgnoreCase(token, "capslock")) return std::nullopt;
  // "0x" followed by hex gives raw modifier bits, undefined ones included, up to 32 bits. "0x0" is
  // still a modifier token, adding no bits, while "0x" alone falls through to the word check and
  // fails.
  if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
    if (auto value = parseUnsigned(token.substr(2), 16, 0xFFFFFFFFu)) {
      return static_cast<Modifiers>(*value);
    }
    return std::nullopt;
  }
  static constexpr std::pair<const char*, Modifiers> kWords[] = {{"shift", modifier::Shift},
                                                                 {"ctrl", modifier::Ctrl},
                                                                 {"alt", modifier::Alt},
                                                                 {"super", modifier::Super},
                                                                 {"fn", modifier::Fn}};
  for (const auto& [word, bit] : kWords) {
    if (equalsIgnoreCase(token, word)) return bit;
  }
  return std::nullopt;
}

// Accepts one letter or digit, "KeyX", "NumN", "Unknown(code)" or a KEY_NAMES name, all ignoring
// case. For example, "keyq" gives kind A+16.
std::optional<Key> triggerKey(std::string_view t) {
  const size_t n = t.size();
  if (n == 1) {
    if (isAsciiLetter(t[0])) return Key::of(kind::A + (asciiLower(t[0]) - 'a'));
    if (isAsciiDigit(t[0])) return Key::of(kind::Digit0 + (t[0] - '0'));
  }
  if (n == 4 && startsWithIgnoreCase(t, "key") && isAsciiLetter(t[3])) {
    return Key::of(kind::A + (asciiLower(t[3]) - 'a'));
  }
  if (n == 4 && startsWithIgnoreCase(t, "num") && isAsciiDigit(t[3])) {
    return Key::of(kind::Digit0 + (t[3] - '0'));
  }
  // The shortest match is "Unknown()" with nine characters, whose empty inner text fails to parse.
  // "Unknown(0x7F)" and "Unknown(127)" both give code 127.
  if (n >= 9 && startsWithIgnoreCase(t, "unknown") && t[7] == '(' && t[n - 1] == ')') {
    std::string_view inner = t.substr(8, n - 9);
    std::optional<uint64_t> code;
    if (inner.size() >= 2 && inner[0] == '0' && (inner[1] == 'x' || inner[1] == 'X')) {
      code = parseUnsigned(inner.substr(2), 16, 0xFFFF);
    } else {
      code = parseUnsigned(inner, 10, 0xFFFF);
    }
    if (!code) return std::nullopt;
    return Key::of(kind::Unknown, static_cast<uint16_t>(*code));
  }
  for (const KeyName& entry : KEY_NAMES) {
    if (equalsIgnoreCase(t, entry.name)) return Key::of(entry.kind);
  }
  return std::nullopt;
}

// 24 bytes hold the 16 hex digits of any 64-bit value and the terminator.
std::string upperHex(uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%llX", static_cast<unsigned long long>(value));
  return buffer;
}

}  // namespace

const std::array<KeyName, 50> KEY_NAMES = {{
    {0, "ShiftLeft"},  {1, "ShiftRight"}, {2, "ControlLeft"},  {3, "ControlRight"},
    {4, "AltLeft"},    {5, "AltRight"},   {6, "SuperLeft"},    {7, "SuperRight"},
    {8, "CapsLock"},   {9, "Fn"},         {10, "Escape"},      {11, "Tab"},
    {12, "Space"},     {13, "Return"},    {14, "Delete"},      {15, "ArrowUp"},
    {16, "ArrowDown"}, {17, "ArrowLeft"}, {18, "ArrowRight"},  {19, "F1"},
    {20, "F2"},        {21, "F3"},        {22, "F4"},          {23, "F5"},
    {24, "F6"},        {25, "F7"},        {26, "F8"},          {27, "F9"},
    {28, "F10"},       {29, "F11"},       {30, "F12"},         {31, "F13"},
    {32, "F14"},       {33, "F15"},       {34, "F16"},         {35, "F17"},
    {36, "F18"},       {37, "F19"},       {38, "F20"},         {75, "BackQuote"},
    {76, "Minus"},     {77, "Equal"},     {78, "LeftBracket"}, {79, "RightBracket"},
    {80, "Semicolon"}, {81, "Quote"},     {82, "Backslash"},   {83, "Comma"},
    {84, "Period"},    {85, "Slash"},
}};

const std::array<ModifierName, 5> MODIFIER_NAMES = {{
    {modifier::Fn, "Fn"},
    {modifier::Ctrl, "Ctrl"},
    {modifier::Alt, "Alt"},
    {modifier::Shift, "Shift"},
    {modifier::Super, "Super"},
}};

const std::array<uint16_t, 127> KEYCODE_TO_KEY = buildKeycodeToKey();

const std::array<Modifiers, 10> MODIFIER_BIT_OF_KEY = {0x01, 0x01, 0x02, 0x02, 0x04,
                                                       0x04, 0x08, 0x08, 0,    0x10};

const std::array<SideModifierKey, 8> SIDE_MODIFIER_KEYS = {{
    {kind::ShiftLeft, 0x01},
    {kind::ShiftRight, 0x02},
    {kind::ControlLeft, 0x04},
    {kind::ControlRight, 0x08},
    {kind::AltLeft, 0x10},
    {kind::AltRight, 0x20},
    {kind::SuperLeft, 0x40},
    {kind::SuperRight, 0x80},
}};

// For example, ControlRight (kind 3) gives ~0x02, which clears only Ctrl.
Modifiers own_modifier_mask(uint16_t k) {
  return k <= kind::Fn ? ~MODIFIER_BIT_OF_KEY[k] : 0xFFFFFFFFu;
}

Modifiers modifier_bit_of_key(uint16_t k) { return k <= kind::Fn ? MODIFIER_BIT_OF_KEY[k] : 0; }

// Flag bits 17-20 become the four low modifier bits and flag bit 23 becomes Fn (0x10). For
// example, flags 0x820000 give Shift|Fn = 0x11.
Modifiers modifiers_from_flags(uint64_t flags) {
  return static_cast<Modifiers>(((flags >> 17) & 0x0F) | (((flags >> 23) & 0x01) << 4));
}

// Keycodes of 127 and above are Unknown; the raw keycode is kept in every case.
Key key_from_keycode(uint16_t keycode) {
  uint16_t k = keycode < KEYCODE_TO_KEY.size() ? KEYCODE_TO_KEY[keycode] : kind::Unknown;
  return Key{k, keycode};
}

// Named kinds map back through the ordered table; Unknown and any higher kind return the stored
// code, so Key{Unknown, 0x7F} gives 127.
uint16_t keycode_from_key(const Key& key) {
  return key.kind < kKeycodeOfKind.size() ? kKeycodeOfKind[key.kind] : key.code;
}

std::string key_text(const Key& key) {
  // Letters and digits are not in KEY_NAMES and are written as a single character.
  if (key.kind >= kind::A && key.kind <= kind::Z) return std::string(1, 'A' + (key.kind - kind::A));
  if (key.kind >= kind::Digit0 && key.kind <= kind::Digit9) {
    return std::string(1, '0' + (key.kind - kind::Digit0));
  }
  for (const KeyName& entry : KEY_NAMES) {
    if (entry.kind == key.kind) return entry.name;
  }
  // Reached for Unknown and for any kind that KEY_NAMES does not name.
  return "Unknown(0x" + upperHex(key.code) + ")";
}

// For example, Ctrl+A encodes as kind 0x27, code 0 and modifiers 2, giving 0x0000000200000027.
uint64_t Hotkey::encode() const {
  uint64_t k = key ? key->kind : kind::None;
  uint64_t c = key ? key->code : 0;
  return k | (c << 16) | (uint64_t{modifiers} << 32);
}

Hotkey Hotkey::decode(uint64_t bits) {
  Hotkey hotkey;
  uint16_t k = static_cast<uint16_t>(bits & 0xFFFF);
  // The code bits are read only when a key is present; without a key they are dropped.
  if (k != kind::None) hotkey.key = Key{k, static_cast<uint16_t>((bits >> 16) & 0xFFFF)};
  hotkey.modifiers = static_cast<Modifiers>(bits >> 32);
  return hotkey;
}

// Empty text yields one empty token, which fails as a trigger with "unrecognized key". "empty
// hotkey" comes only from modifier tokens whose bits add up to zero, such as "0x0".
std::variant<Hotkey, std::string> parse_hotkey(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t start = 0;
  size_t from = 0;
  for (;;) {
    size_t plus = text.find('+', from);
    if (plus == std::string_view::npos) {
      tokens.push_back(text.substr(start));
      break;
    }
    // The sign of an Unknown(...) code ('Unknown(+65)', 'Unknown(0x+41)') belongs to its
    // number, not to the list of tokens.
    std::string_view head = text.substr(start, plus - start);
    // In "Ctrl+Unknown(+65)", "Ctrl" is pushed first. The head before the next '+' is "Unknown(",
    // so the search moves on while start stays put, and the whole "Unknown(+65)" becomes one
    // token.
    if (equalsIgnoreCase(head, "unknown(") || equalsIgnoreCase(head, "unknown(0x")) {
      from = plus + 1;
      continue;
    }
    tokens.push_back(head);
    start = from = plus + 1;
  }

  Modifiers accumulated = 0;
  size_t index = 0;
  for (; index < tokens.size(); ++index) {
    auto bits = modifierToken(tokens[index]);
    if (!bits) break;
    accumulated |= *bits;
  }
  // Every token was a modifier, so the result is a modifier-only hotkey.
  if (index == tokens.size()) {
    if (accumulated == 0) return std::string("empty hotkey");
    return Hotkey{std::nullopt, accumulated};
  }
  // Exactly one token may follow the modifiers; "Ctrl+A+Shift" fails here.
  if (index + 1 != tokens.size()) return std::string("trigger key must be the last token");
  std::optional<Key> trigger = triggerKey(tokens[index]);
  if (!trigger) return std::string("unrecognized key");
  // A side modifier as trigger carries its own group bit.
  if (trigger->kind < kind::CapsLock) accumulated &= ~MODIFIER_BIT_OF_KEY[trigger->kind];
  // For example, "Shift+ShiftLeft" gives trigger ShiftLeft with no modifiers. CapsLock and Fn
  // triggers keep the bits they were given.
  return Hotkey{trigger, accumulated};
}

std::string format_hotkey(const Hotkey& hotkey) {
  std::string out;
  auto append = [&](const std::string& part) {
    if (!out.empty()) out += '+';
    out += part;
  };
  // The order comes from MODIFIER_NAMES: Fn, Ctrl, Alt, Shift, Super.
  for (const ModifierName& entry : MODIFIER_NAMES) {
    if (hotkey.modifiers & entry.bit) append(entry.name);
  }
  // Bits above the five defined ones are written together as one hex token, so modifiers 0x21 give
  // "Shift+0x20".
  if (hotkey.modifiers >= 0x20) append("0x" + upperHex(hotkey.modifiers & ~modifier::Defined));
  if (hotkey.key) append(key_text(*hotkey.key));
  // A hotkey with neither modifiers nor a key formats as the empty string.
  return out;
}

}  // namespace tapline
