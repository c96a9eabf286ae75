// Byte checks on text the simulated desktop takes in.
#pragma once

#include <string>

namespace vumo::platform::sim {

// Whether `s` is whole UTF-8 sequences: each lead byte followed by as many continuation bytes as
// it announces.
inline bool validUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t extra = c < 0x80           ? 0
                   : (c >> 5) == 0x6  ? 1
                   : (c >> 4) == 0xE  ? 2
                   : (c >> 3) == 0x1E ? 3
                                      : 4;
    if (extra == 4 || s.size() - i - 1 < extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace vumo::platform::sim
