// The default global hotkey for the user's keyboard: the right Option key alone, unless Option
// is needed for typing programming characters or the keyboard is JIS.
#pragma once

#include <cstdint>
#include <string>

namespace vumo_keyboard_environment {

constexpr const char* kAltRight = "AltRight";
constexpr const char* kAltSpace = "Alt+Space";

// @ [ \ ] { } ~ as bits (code point - 0x40) over 0x40..0x7E; | (0x7C) is not among them.
constexpr uint64_t kFlaggingCharacters = 0x6800000038000001ULL;

bool is_flagging_character(char32_t c);

// Whether the layout data types a flagging character with Option or Option+Shift on any key.
bool layout_needs_option(const std::string& layoutData, uint32_t keyboardType);

// True when the keyboard is JIS or an enabled layout needs Option for a flagging character.
bool keyboard_needs_option_for_typing();

// kAltSpace when the keyboard needs Option for typing, otherwise kAltRight.
const char* evaluate();

}  // namespace vumo_keyboard_environment
