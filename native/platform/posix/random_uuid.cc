/*
 * Builds a random version-4 UUID as 36 uppercase hex characters in 8-4-4-4-12 groups. Its 16 bytes
 * come from getrandom, or from std::random_device when getrandom fails with anything but EINTR.
 */
#include "vumo/platform/random_uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <random>

namespace vumo::platform {

std::string randomUUIDString() {
  uint8_t bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::random_device device;  // no getrandom: still unpredictable enough for an id
      for (; filled < sizeof bytes; ++filled) bytes[filled] = static_cast<uint8_t>(device());
      break;
    }
    filled += static_cast<size_t>(n);
  }
  // The high nibble of byte 6 becomes 4 (the version), and the top two bits of byte 8 become 10
  // (the variant).
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // The dashes go before bytes 4, 6, 8 and 10.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace vumo::platform
