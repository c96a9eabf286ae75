// Invariant: a strings table (text in UTF-8 or UTF-16, or a property list) is read into keys and
// values of valid UTF-8, or refused with a reason.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vumo/platform/strings_table.h"

namespace {

// Strict UTF-8: no overlong form, no surrogate, nothing above U+10FFFF.
bool validUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const size_t extra = b < 0x80             ? 0
                         : (b & 0xE0) == 0xC0 ? 1
                         : (b & 0xF0) == 0xE0 ? 2
                         : (b & 0xF8) == 0xF0 ? 3
                                              : 4;
    if (extra == 4 || text.size() - i <= extra) return false;
    char32_t c = extra == 0 ? b : b & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = c << 6 | (next & 0x3F);
    }
    static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (c < kMinimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  const auto table = vumo::platform::parseStringsTable(
      std::string_view(reinterpret_cast<const char*>(data), size), &error);
  if (!table) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  for (const auto& [key, value] : *table) {
    if (!validUtf8(key) || !validUtf8(value)) __builtin_trap();
  }
  return 0;
}
