// Binary property lists written byte by byte for tests, so that they can hold what no writer
// produces (a NUL inside a string or key, a reference cycle). Offsets and references are 4 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::testing::bplist {

inline void putBigEndian(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// A marker of `type` (high four bits) with its count: in the low four bits when it fits, else in
// an integer object that follows.
inline std::string marker(uint8_t type, uint64_t count) {
  std::string out;
  if (count < 15) {
    out.push_back(static_cast<char>(type << 4 | count));
  } else {
    out.push_back(static_cast<char>(type << 4 | 0x0F));
    out.push_back('\x13');  // an 8-byte integer
    putBigEndian(out, count, 8);
  }
  return out;
}

inline std::string ascii(std::string_view text) { return marker(0x5, text.size()).append(text); }

inline std::string data(std::string_view bytes) { return marker(0x4, bytes.size()).append(bytes); }

inline std::string utf16(std::u16string_view text) {
  std::string out = marker(0x6, text.size());
  for (char16_t unit : text) putBigEndian(out, unit, 2);
  return out;
}

inline std::string array(const std::vector<uint32_t>& items) {
  std::string out = marker(0xA, items.size());
  for (uint32_t item : items) putBigEndian(out, item, 4);
  return out;
}

// Keys and values given as pairs of object indexes.
inline std::string dictionary(const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
  std::string out = marker(0xD, entries.size());
  for (const auto& entry : entries) putBigEndian(out, entry.first, 4);
  for (const auto& entry : entries) putBigEndian(out, entry.second, 4);
  return out;
}

// The whole list: header, the objects in order (each an encoding above), offset table, trailer.
inline std::string list(const std::vector<std::string>& objects, uint64_t root = 0) {
  std::string out = "bplist00";
  std::vector<uint64_t> offsets;
  for (const std::string& object : objects) {
    offsets.push_back(out.size());
    out += object;
  }
  const uint64_t table = out.size();
  for (uint64_t offset : offsets) putBigEndian(out, offset, 4);
  out.append(6, '\0');
  out.push_back(4);  // offset size
  out.push_back(4);  // reference size
  putBigEndian(out, objects.size(), 8);
  putBigEndian(out, root, 8);
  putBigEndian(out, table, 8);
  return out;
}

}  // namespace vumo::testing::bplist
