// Text input sources, keyboard layout data and Unicode key translation, and the keyboard type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vumo::platform {

// An input source; keyboard layouts carry layout data, input methods usually none.
struct InputSource {
  std::string identifier;
  std::optional<std::string> unicodeKeyLayoutData;  // opaque bytes for ucKeyTranslate
};

// The enabled input sources (installed but disabled ones are not listed), or none when the
// list cannot be made.
std::optional<std::vector<InputSource>> enabledInputSources();

// The hardware keyboard type, and the layout type ('ANSI', 'ISO ', 'JIS ') of a keyboard type.
uint8_t keyboardType();
uint32_t keyboardLayoutType(uint32_t keyboardType);

constexpr uint32_t fourCharCode(const char (&c)[5]) {
  return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) |
         (uint32_t(uint8_t(c[2])) << 8) | uint32_t(uint8_t(c[3]));
}
constexpr uint32_t kKeyboardANSI = fourCharCode("ANSI");
constexpr uint32_t kKeyboardISO = fourCharCode("ISO ");
constexpr uint32_t kKeyboardJIS = fourCharCode("JIS ");

// Key actions and translation options, with the system's numbering.
constexpr uint16_t kKeyActionDown = 0;
constexpr uint16_t kKeyActionDisplay = 3;
constexpr uint32_t kKeyTranslateNoDeadKeysMask = 1;

// Modifier key states as translation takes them (the modifier flags shifted right by 8).
constexpr uint32_t kModifierStateShift = 0x02;
constexpr uint32_t kModifierStateOption = 0x08;

constexpr int32_t kTranslateParamErr = -50;

// Translates one key under a modifier state into UTF-16 units. Writes at most `maxLength`
// units to `out`; `actualLength` is the full length of the key's output. 0 or an error status.
int32_t ucKeyTranslate(const std::string& layoutData, uint16_t keyCode, uint16_t keyAction,
                       uint32_t modifierKeyState, uint32_t keyboardType, uint32_t options,
                       uint32_t& deadKeyState, size_t maxLength, size_t& actualLength,
                       char16_t* out);

namespace sim {

// One key of a simulated layout: what (keyCode, modifierState) types. A dead key types
// nothing when pressed but shows its text on display.
struct KeyMapping {
  uint32_t modifierState = 0;
  uint16_t keyCode = 0;
  std::u16string output;
  bool dead = false;
};

// Layout data in the simulated layout format, for InputSource::unicodeKeyLayoutData.
std::string keyLayoutData(const std::vector<KeyMapping>& keys);
// Layout data of a known layout ("com.apple.keylayout.US", "com.apple.keylayout.German"), or
// none for an unknown identifier.
std::optional<std::string> knownKeyLayoutData(const std::string& identifier);

// The enabled input sources (none by default), or a list that cannot be made.
void setEnabledInputSources(std::vector<InputSource> sources);
void setInputSourceListUnavailable(bool unavailable);
// The keyboard type (default 40) and its layout type (default ANSI).
void setKeyboard(uint8_t keyboardType, uint32_t layoutType);

}  // namespace sim
}  // namespace vumo::platform
