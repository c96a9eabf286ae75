// The simulated text-input services. Layout data is the simulator's own compact format: the
// magic "VUKL" then, per key, modifier state (u32), key code (u16), dead flag (u8), unit count
// (u8) and the UTF-16 units (u16 each), all little-endian.
#include "vumo/platform/input_sources.h"

#include <cstring>
#include <map>
#include <mutex>

#include "vumo/platform/sim_control.h"

namespace vumo::platform {
namespace {

// The four bytes that open every layout blob: lookup rejects data that is shorter or starts
// otherwise, and keyLayoutData writes them first.
constexpr char kMagic[] = "VUKL";
constexpr uint8_t kDefaultKeyboardType = 40;

// Shared simulator settings that the platform calls read and the sim setters write; every access
// takes the mutex.
struct State {
  std::mutex mutex;
  std::vector<InputSource> sources;
  // When true, enabledInputSources reports no list at all instead of the stored one.
  bool unavailable = false;
  uint8_t keyboardType = kDefaultKeyboardType;
  uint32_t layoutType = kKeyboardANSI;
};

State& state() {
  // Allocated once and never deleted, so the state stays usable from code that runs during static
  // destruction.
  static auto* s = new State();
  return *s;
}

// Restores the values the State members start with: no sources, list available, default keyboard
// type and ANSI layout.
sim::ResetRegistrar reset([] {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().sources.clear();
  state().unavailable = false;
  state().keyboardType = kDefaultKeyboardType;
  state().layoutType = kKeyboardANSI;
});

// Appends the low `bytes` bytes of value, least significant first; for example put(out, 0x0102, 2)
// appends 0x02 then 0x01.
void put(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

bool get(const std::string& in, size_t& at, int bytes, uint64_t& value) {
  // Fails without moving `at` when fewer than `bytes` bytes remain; callers keep at <= size, so
  // the subtraction cannot wrap.
  if (in.size() - at < static_cast<size_t>(bytes)) return false;
  value = 0;
  for (int i = 0; i < bytes; ++i) value |= uint64_t(uint8_t(in[at + i])) << (8 * i);
  at += bytes;
  return true;
}

// Finds the key's mapping; false when the data is malformed.
bool lookup(const std::string& data, uint32_t state, uint16_t keyCode, sim::KeyMapping& found,
            bool& present) {
  // Scans every record even after a match, so a truncated record anywhere makes the whole blob
  // malformed. The first record matching both modifier state and key code wins. Data holding only
  // the magic is well formed and has no keys.
  present = false;
  if (data.size() < 4 || std::memcmp(data.data(), kMagic, 4) != 0) return false;
  size_t at = 4;
  while (at < data.size()) {
    uint64_t mod, key, dead, count;
    // A record is cut short when any header field or unit is missing; for example, three bytes
    // left after a record fail the 4-byte modifier read and return false.
    if (!get(data, at, 4, mod) || !get(data, at, 2, key) || !get(data, at, 1, dead) ||
        !get(data, at, 1, count)) {
      return false;
    }
    std::u16string units;
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t unit;
      if (!get(data, at, 2, unit)) return false;
      units.push_back(static_cast<char16_t>(unit));
    }
    // The `present` guard keeps a later duplicate record from replacing the first match.
    if (!present && mod == state && key == keyCode) {
      found = {static_cast<uint32_t>(mod), static_cast<uint16_t>(key), units, dead != 0};
      present = true;
    }
  }
  return true;
}

// A layer of a layout: the keys in `codes` type the characters of `chars`, in order.
void layer(std::vector<sim::KeyMapping>& keys, uint32_t state, const std::vector<uint16_t>& codes,
           const std::u16string& chars, const std::u16string& deadChars = u"") {
  // Stops at the shorter of codes and chars, so extra characters are dropped silently; each
  // character becomes a one-unit output, dead when it also appears in deadChars. kKeys holds 47
  // codes.
  for (size_t i = 0; i < codes.size() && i < chars.size(); ++i) {
    bool dead = deadChars.find(chars[i]) != std::u16string::npos;
    keys.push_back({state, codes[i], std::u16string(1, chars[i]), dead});
  }
}

constexpr uint32_t kShift = kModifierStateShift;
constexpr uint32_t kOption = kModifierStateOption;

// Key codes of the character keys in the ANSI order of the characters below.
const std::vector<uint16_t> kKeys = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  11, 12, 13, 14, 15, 16,
                                     17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
                                     33, 34, 35, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 50};

// Builds four layers in order: plain, Shift, Option and Option+Shift; only the Option layer marks
// dead keys.
std::vector<sim::KeyMapping> usLayout() {
  std::vector<sim::KeyMapping> keys;
  layer(keys, 0, kKeys, u"asdfhgzxcvbqweryt1234659=7-80]ou[ipljk';\\,/nm.`");
  layer(keys, kShift, kKeys, u"ASDFHGZXCVBQWERYT!@#$^%(+&_*)}OU{IPLJK\":|<?NM>~");
  // Option: nothing of @ [ \ ] { } ~; the accents are dead keys.
  layer(keys, kOption, kKeys,
        u"\u00e5\u00df\u2202\u0192\u02d9\u00a9\u03a9\u2248\u00e7\u221a\u222b\u0153\u2211\u00b4"
        u"\u00ae\u00a5\u2020\u00a1\u2122\u00a3\u00a2\u00a7\u221e\u2260\u00aa\u00b6\u2013\u2022"
        u"\u00ba\u2018\u00f8\u00a8\u201c\u02c6\u03c0\u00ac\u2206\u00e6\u02da\u2026\u00ab\u2264"
        u"\u00f7\u02dc\u00b5\u2265`",
        u"\u00b4\u00a8\u02c6\u02dc`");
  // No dead characters are passed for this layer, so none of its keys is dead.
  layer(keys, kOption | kShift, kKeys,
        u"\u00c5\u00cd\u00ce\u00cf\u00d3\u02dd\u00b8\u02db\u00c7\u25ca\u0131\u0152\u201e\u00b4"
        u"\u2030\u00c1\u02c7\u2044\u20ac\u2039\u203a\ufb01\ufb02\u00b1\u00b7\u2021\u2014\u00b0"
        u"\u201a\u2019\u00d8\u00a8\u201d\u02c6\u220f\u00d2\u00d4\u00c6\uf8ff\u00da\u00bb\u00af"
        u"\u00bf\u02dc\u00c2\u02d8`");
  return keys;
}

// Replaces what (state, keyCode) types.
void override(std::vector<sim::KeyMapping>& keys, uint32_t state, uint16_t keyCode,
              std::u16string output, bool dead = false) {
  // Changes every entry matching both state and code, and adds nothing when none matches; usLayout
  // holds one entry per state and code pair.
  for (auto& key : keys) {
    if (key.modifierState == state && key.keyCode == keyCode) {
      key.output = std::move(output);
      key.dead = dead;
    }
  }
}

// Edits entries of the U.S. copy in place, so each key keeps its position in the list.
std::vector<sim::KeyMapping> germanLayout() {
  // Built on the U.S. tables with the German differences that matter here: Y and Z swapped, and
  // the programming characters on Option: @ on L, [ ] on 5 6, | on 7, { } on 8 9, ~ (dead) on
  // N, and \ on Option+Shift+7.
  std::vector<sim::KeyMapping> keys = usLayout();
  override(keys, 0, 6, u"y");
  override(keys, 0, 16, u"z");
  override(keys, kShift, 6, u"Y");
  override(keys, kShift, 16, u"Z");
  // override sets the dead flag to false unless told otherwise, so among the edited entries only
  // the one passed true is dead.
  override(keys, kOption, 37, u"@");
  override(keys, kOption, 23, u"[");
  override(keys, kOption, 22, u"]");
  override(keys, kOption, 26, u"|");
  override(keys, kOption, 28, u"{");
  override(keys, kOption, 25, u"}");
  override(keys, kOption, 45, u"~", true);
  override(keys, kOption | kShift, 26, u"\\");
  return keys;
}

}  // namespace

std::optional<std::vector<InputSource>> enabledInputSources() {
  std::lock_guard<std::mutex> lock(state().mutex);
  // Unavailable is reported as nullopt, which callers can tell apart from an empty list of
  // sources.
  if (state().unavailable) return std::nullopt;
  return state().sources;
}

uint8_t keyboardType() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().keyboardType;
}

uint32_t keyboardLayoutType(uint32_t type) {
  std::lock_guard<std::mutex> lock(state().mutex);
  // Only the configured keyboard type has the configured layout; a query for any other type gets
  // ANSI.
  return type == state().keyboardType ? state().layoutType : kKeyboardANSI;
}

int32_t ucKeyTranslate(const std::string& layoutData, uint16_t keyCode, uint16_t keyAction,
                       uint32_t modifierKeyState, uint32_t keyboardType, uint32_t options,
                       uint32_t& deadKeyState, size_t maxLength, size_t& actualLength,
                       char16_t* out) {
  actualLength = 0;
  // A buffer is required only when room is offered; maxLength 0 with a null buffer is accepted.
  if (maxLength > 0 && out == nullptr) return kTranslateParamErr;
  sim::KeyMapping key;
  bool present = false;
  if (!lookup(layoutData, modifierKeyState, keyCode, key, present)) return kTranslateParamErr;
  // A key the layout has no record for types nothing and is not an error.
  if (!present) return 0;
  // A dead key only starts an accent for a non-display action without the no-dead-keys option;
  // otherwise it types its accent character like any other key.
  if (key.dead && keyAction != kKeyActionDisplay && !(options & kKeyTranslateNoDeadKeysMask)) {
    deadKeyState = 1;  // the accent waits for the next key
    return 0;
  }
  // The incoming deadKeyState is never read, so a pending accent is not combined with this key; it
  // is only cleared.
  deadKeyState = 0;
  // actualLength reports the full output even when maxLength cuts the copy short, so a caller can
  // see that its buffer was too small.
  actualLength = key.output.size();
  std::memcpy(out, key.output.data(), std::min(maxLength, key.output.size()) * sizeof(char16_t));
  return 0;
}

std::string sim::keyLayoutData(const std::vector<KeyMapping>& keys) {
  // Example: one record for state 0, key 0 and output "a" gives 4 + 4 + 2 + 1 + 1 + 2 = 14 bytes
  // in all.
  std::string out(kMagic, 4);
  for (const auto& key : keys) {
    put(out, key.modifierState, 4);
    put(out, key.keyCode, 2);
    put(out, key.dead ? 1 : 0, 1);
    put(out, key.output.size() & 0xFF, 1);
    for (size_t i = 0; i < (key.output.size() & 0xFF); ++i) put(out, key.output[i], 2);
  }
  return out;
}

std::optional<std::string> sim::knownKeyLayoutData(const std::string& identifier) {
  // Each call rebuilds the tables; identifiers other than these two give nullopt.
  if (identifier == "com.apple.keylayout.US") return keyLayoutData(usLayout());
  if (identifier == "com.apple.keylayout.German") return keyLayoutData(germanLayout());
  return std::nullopt;
}

void sim::setEnabledInputSources(std::vector<InputSource> sources) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().sources = std::move(sources);
}

void sim::setInputSourceListUnavailable(bool unavailable) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().unavailable = unavailable;
}

// Type and layout are set together, so keyboardLayoutType matches the new type at once.
void sim::setKeyboard(uint8_t type, uint32_t layoutType) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().keyboardType = type;
  state().layoutType = layoutType;
}

}  // namespace vumo::platform
