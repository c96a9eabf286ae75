/*
 * Chooses the default hotkey by translating every key code of each enabled keyboard layout under
 * Option and under Option+Shift. A keyboard is flagged when any translation contains a flagging
 * character, or when its layout type is JIS. forEachCharacter turns the translated UTF-16 units
 * into code points. layout_needs_option scans one layout, keyboard_needs_option_for_typing
 * combines every enabled layout with the JIS check, and evaluate maps the answer to a hotkey
 * string.
 */
#include "default_hotkey.h"

#include <algorithm>

#include "vumo/platform/input_sources.h"

namespace vumo_keyboard_environment {

namespace p = vumo::platform;

namespace {

constexpr uint32_t kModifierStates[] = {p::kModifierStateOption,
                                        p::kModifierStateOption | p::kModifierStateShift};
constexpr size_t kMaxUnits = 8;
// Deliberately not the no-dead-keys mask (1): dead keys still show their text on display.
constexpr uint32_t kTranslateOptions = 2;

// Decodes UTF-16 units; an unpaired surrogate becomes U+FFFD.
template <class F>
void forEachCharacter(const char16_t* units, size_t count, F&& visit) {
  // Example: the units D800 then DC00 decode to U+10000 and use up both units. A high surrogate in
  // last place, or a lone low surrogate, becomes U+FFFD, and decoding continues with the next
  // unit.
  for (size_t i = 0; i < count; ++i) {
    char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      visit(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      visit(0xFFFD);
    } else {
      visit(char32_t(u));
    }
  }
}

}  // namespace

bool is_flagging_character(char32_t c) {
  // The range test runs first, so the shift amount stays within 0..62 of the 64-bit mask.
  return c >= 0x40 && c <= 0x7E && ((kFlaggingCharacters >> (c - 0x40)) & 1) != 0;
}

bool layout_needs_option(const std::string& layoutData, uint32_t keyboardType) {
  if (layoutData.empty()) return false;
  for (uint16_t keyCode = 0; keyCode < 128; ++keyCode) {
    for (uint32_t state : kModifierStates) {
      char16_t units[kMaxUnits];
      uint32_t deadKeyState = 0;
      size_t length = 0;
      // A non-zero status skips only this key and state, and the scan goes on with the rest.
      if (p::ucKeyTranslate(layoutData, keyCode, p::kKeyActionDisplay, state, keyboardType,
                            kTranslateOptions, deadKeyState, kMaxUnits, length, units) != 0) {
        continue;
      }
      bool flagged = false;
      // The length is capped at the buffer size, so only the first eight units are examined even
      // if a longer length is reported.
      forEachCharacter(units, std::min(length, kMaxUnits),
                       [&](char32_t c) { flagged = flagged || is_flagging_character(c); });
      if (flagged) return true;
    }
  }
  return false;
}

bool keyboard_needs_option_for_typing() {
  uint32_t keyboardType = p::keyboardType() & 0xFF;
  bool flagged = false;
  // If the enabled list can't be read, only the JIS check below decides.
  if (auto sources = p::enabledInputSources()) {
    // Every source is examined, as the enabled list is read afresh on each call anyway.
    for (const auto& source : *sources) {
      if (!source.unicodeKeyLayoutData) continue;
      if (layout_needs_option(*source.unicodeKeyLayoutData, keyboardType)) flagged = true;
    }
  }
  uint32_t layoutType = p::keyboardLayoutType(p::keyboardType() & 0xFF);
  return layoutType == p::kKeyboardJIS || flagged;
}

const char* evaluate() { return keyboard_needs_option_for_typing() ? kAltSpace : kAltRight; }

}  // namespace vumo_keyboard_environment
