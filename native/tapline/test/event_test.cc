/*
 * Checks the hotkey text grammar and the key tables. Each grammar case goes through parse_hotkey.
 * The helper parsed turns a parse error into a test failure plus an empty hotkey, and error_of
 * turns an unexpected success into a message naming its canonical form, so one bad row never stops
 * the rest of a table. The table tests check that the formatted text parses back to the same
 * hotkey, that keycodes and kinds convert both ways, and how event flag bits become modifier bits.
 */
#include "tapline/event.h"

#include <gtest/gtest.h>

#include <variant>

namespace tapline {
namespace {

Hotkey parsed(std::string_view text) {
  auto result = parse_hotkey(text);
  if (auto* error = std::get_if<std::string>(&result)) {
    ADD_FAILURE() << "'" << text << "' failed: " << *error;
    return {};
  }
  return std::get<Hotkey>(result);
}

std::string error_of(std::string_view text) {
  auto result = parse_hotkey(text);
  if (auto* error = std::get_if<std::string>(&result)) return *error;
  return "(parsed as " + format_hotkey(std::get<Hotkey>(result)) + ")";
}

TEST(HotkeyGrammar, ParsesAndFormatsCanonically) {
  // As the rows show, canonical text lists Fn, Ctrl, Alt, Shift, Super, then any leftover bits in
  // hex, then the key. A named bit is split out of a hex token, so 0x21 gives Shift+0x20, and a
  // side key absorbs its own modifier, so Alt+AltLeft gives AltLeft.
  struct Case {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"AltRight", "AltRight"},
      {"Alt+Space", "Alt+Space"},
      {"ctrl+SHIFT+a", "Ctrl+Shift+A"},
      {"Shift+Ctrl+A", "Ctrl+Shift+A"},
      {"Alt", "Alt"},
      {"fn", "Fn"},
      {"Shift+Fn", "Fn+Shift"},
      {"Alt+AltLeft", "AltLeft"},
      {"CapsLock", "CapsLock"},
      {"capslock", "CapsLock"},
      {"Shift+CapsLock", "Shift+CapsLock"},
      {"KeyA", "A"},
      {"a", "A"},
      {"keyq", "Q"},
      {"Num7", "7"},
      {"7", "7"},
      {"Unknown(0x41)", "Unknown(0x41)"},
      {"Unknown(65)", "Unknown(0x41)"},
      {"unknown(0X7f)", "Unknown(0x7F)"},
      {"Unknown(0)", "Unknown(0x0)"},
      {"0x20+A", "0x20+A"},
      {"0x21+A", "Shift+0x20+A"},
      {"0x120+Super+Fn+ctrl+alt+shift+F20", "Fn+Ctrl+Alt+Shift+Super+0x120+F20"},
      {"0x0000000001+b", "Shift+B"},
      {"Super+slash", "Super+Slash"},
      {"arrowup", "ArrowUp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Hotkey hotkey = parsed(c.text);
    EXPECT_EQ(format_hotkey(hotkey), c.canonical);
    EXPECT_EQ(parsed(format_hotkey(hotkey)), hotkey);  // the form is canonical
  }
}

TEST(HotkeyGrammar, FieldsOfParsedHotkeys) {
  EXPECT_EQ(parsed("AltRight"), (Hotkey{Key::of(kind::AltRight), 0}));
  EXPECT_EQ(parsed("Alt+Space"), (Hotkey{Key::of(kind::Space), modifier::Alt}));
  // A hotkey with no key, such as Alt, holds nullopt, which makes it modifier-only.
  EXPECT_EQ(parsed("Alt"), (Hotkey{std::nullopt, modifier::Alt}));
  EXPECT_EQ(parsed("Shift+Fn"), (Hotkey{std::nullopt, modifier::Shift | modifier::Fn}));
  // The three spellings of one code.
  for (const char* text : {"Unknown(65)", "Unknown(+65)", "Unknown(0x41)", "unknown(0X+41)"}) {
    EXPECT_EQ(parsed(text), (Hotkey{Key::of(kind::Unknown, 65), 0})) << text;
  }
  EXPECT_EQ(parsed("Ctrl+Unknown(+65)"), (Hotkey{Key::of(kind::Unknown, 65), modifier::Ctrl}));
  // Unknown(0) is not A although A's keycode is 0.
  EXPECT_FALSE(parsed("Unknown(0)") == parsed("A"));
  // Modifier bits without a name are kept exactly as given.
  EXPECT_EQ(parsed("0x20+A").modifiers, 0x20u);
  // The 64-bit encoding round-trips.
  for (const char* text : {"Alt", "Ctrl+Unknown(0x7F)", "0x120+F20"}) {
    Hotkey hotkey = parsed(text);
    EXPECT_EQ(Hotkey::decode(hotkey.encode()), hotkey) << text;
  }
}

// Only three messages exist. A last token that is not a key gives unrecognized key. A token before
// the last that is not a modifier gives the trigger message; this includes Cmd, Option, Control, a
// space-padded name and hex outside 32 bits. A hotkey with no key and no bits gives empty hotkey.
TEST(HotkeyGrammar, ReportsTheThreeErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "unrecognized key"},
      {"Shift+", "unrecognized key"},
      {"Shift+Foo", "unrecognized key"},
      {"Key5", "unrecognized key"},
      {"Numx", "unrecognized key"},
      {"Unknown()", "unrecognized key"},
      {"Unknown(0x)", "unrecognized key"},
      {"Unknown(-1)", "unrecognized key"},
      {"Unknown(70000)", "unrecognized key"},
      {"Ctrl+", "unrecognized key"},
      {"0x", "unrecognized key"},
      {"0x-1+A", "trigger key must be the last token"},
      {"0x100000000+A", "trigger key must be the last token"},
      {"+A", "trigger key must be the last token"},
      {"A+", "trigger key must be the last token"},
      {"Shift++A", "trigger key must be the last token"},
      {"Shift+ShiftRight+Ctrl", "trigger key must be the last token"},
      {"Shift + A", "trigger key must be the last token"},
      // Outside an Unknown(...) code every "+" splits.
      {"0x+1+A", "trigger key must be the last token"},
      {"Unknown(+)", "unrecognized key"},
      {"Unknown(++65)", "trigger key must be the last token"},
      {"Cmd+A", "trigger key must be the last token"},
      {"Command+A", "trigger key must be the last token"},
      {"Option+A", "trigger key must be the last token"},
      {"Control+A", "trigger key must be the last token"},
      {"0x0", "empty hotkey"},
      {"0x0+0x00", "empty hotkey"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << "'" << c.text << "'";
}

TEST(KeyTables, KeycodesBothWays) {
  EXPECT_EQ(key_from_keycode(57).kind, kind::CapsLock);
  EXPECT_EQ(key_from_keycode(63).kind, kind::Fn);
  EXPECT_EQ(key_from_keycode(115), (Key{kind::Unknown, 115}));
  EXPECT_EQ(key_from_keycode(300), (Key{kind::Unknown, 300}));
  EXPECT_EQ(key_from_keycode(0).code, 0);
  EXPECT_EQ(key_from_keycode(49).code, 49);  // event keys keep their keycode
  // Every keycode below 127 round-trips. Exactly 86 of them have names; the rest stay Unknown and
  // keep their code.
  int named = 0;
  for (uint16_t code = 0; code < 127; ++code) {
    Key key = key_from_keycode(code);
    EXPECT_EQ(keycode_from_key(key), code);
    if (key.kind != kind::Unknown) named++;
  }
  EXPECT_EQ(named, 86);
  // Every named kind maps to a keycode that maps back to that same kind.
  for (uint16_t k = 0; k < kind::Unknown; ++k) {
    EXPECT_EQ(key_from_keycode(keycode_from_key(Key::of(k))).kind, k);
  }
  EXPECT_EQ(keycode_from_key(Key::of(kind::Unknown, 300)), 300);
}

// Only five event flags become modifiers. 0x20000 gives Shift, 0x40000, 0x80000 and 0x100000
// together give 0x0E, and 0x800000 gives Fn; every other flag bit, including the low byte, gives
// 0.
TEST(KeyTables, ModifiersFromFlagsTakeFiveBits) {
  EXPECT_EQ(modifiers_from_flags(0x20000), modifier::Shift);
  EXPECT_EQ(modifiers_from_flags(0x40000 | 0x80000 | 0x100000), 0x0Eu);
  EXPECT_EQ(modifiers_from_flags(0x800000), modifier::Fn);
  EXPECT_EQ(modifiers_from_flags(0x10000 | 0x200000 | 0x400000 | 0x1000000 | 0xFF), 0u);
  // own_modifier_mask clears the trigger key's own bit: AltRight clears 0x4 and Fn clears 0x10,
  // while CapsLock and Space clear nothing.
  EXPECT_EQ(own_modifier_mask(kind::AltRight), 0xFFFFFFFBu);
  EXPECT_EQ(own_modifier_mask(kind::CapsLock), 0xFFFFFFFFu);
  EXPECT_EQ(own_modifier_mask(kind::Fn), 0xFFFFFFEFu);
  EXPECT_EQ(own_modifier_mask(kind::Space), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace tapline
