// Property lists of under 1.3 MB that cost libplist far more than their size: dictionaries whose
// keys all land in one bucket of its hash table, an array of many references to one object, and
// one large string referenced again and again. Built here so that tests and benchmarks make them
// rather than ship them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binary_plist.h"

namespace vumo::testing::costly {

// `count` distinct keys of `prefix` and five letters or digits whose hashes, as libplist's
// dictionaries compute them (h = h * 33 + c from 5381), agree in the low 12 bits that choose one
// of its 4096 buckets: each key's last two characters are solved for bucket 0.
inline std::vector<std::string> collidingKeys(size_t count, std::string_view prefix = "") {
  constexpr std::string_view kChars =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  auto hash = [](uint32_t h, std::string_view text) {
    for (char c : text) h = h * 33 + static_cast<unsigned char>(c);
    return h;
  };
  std::vector<std::string> keys;
  for (uint32_t i = 0; keys.size() < count; ++i) {
    std::string key(prefix);
    for (uint32_t rest = i, n = 0; n < 3; ++n, rest /= kChars.size()) {
      key.push_back(kChars[rest % kChars.size()]);
    }
    const uint32_t h = hash(5381, key);
    for (char c : kChars) {
      const uint32_t last = (0u - (h * 33 * 33 + static_cast<unsigned char>(c) * 33)) & 0xFFF;
      if (last < 128 && kChars.find(static_cast<char>(last)) != std::string_view::npos) {
        keys.push_back(key + c + static_cast<char>(last));
        break;
      }
    }
  }
  return keys;
}

// An XML dictionary of `entries` (strings) and then each key of `keys` with <true/>.
inline std::string xmlDictionary(const std::vector<std::pair<std::string, std::string>>& entries,
                                 const std::vector<std::string>& keys = {}) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
  for (const auto& [key, value] : entries) {
    xml += "<key>" + key + "</key><string>" + value + "</string>";
  }
  for (const std::string& key : keys) xml += "<key>" + key + "</key><true/>";
  return xml + "</dict></plist>\n";
}

// The same in the binary form: `entries` map to ASCII strings, each of `keys` to one shared true.
inline std::string binaryDictionary(const std::vector<std::pair<std::string, std::string>>& entries,
                                    const std::vector<std::string>& keys = {}) {
  std::vector<std::string> objects{"", bplist::marker(0x0, 9)};  // the root, then true
  std::vector<std::pair<uint32_t, uint32_t>> refs;
  for (const auto& [key, value] : entries) {
    objects.push_back(bplist::ascii(key));
    objects.push_back(bplist::ascii(value));
    refs.emplace_back(objects.size() - 2, objects.size() - 1);
  }
  for (const std::string& key : keys) {
    objects.push_back(bplist::ascii(key));
    refs.emplace_back(objects.size() - 1, 1);
  }
  objects[0] = bplist::dictionary(refs);
  return bplist::list(objects);
}

// A binary disk-image listing whose "images" array refers `count` times to one string.
inline std::string sharedElementListing(uint32_t count) {
  return bplist::list({bplist::dictionary({{1, 2}}), bplist::ascii("images"),
                       bplist::array(std::vector<uint32_t>(count, 3)), bplist::ascii("x")});
}

// A binary dictionary of `entries` (ASCII strings) and then `references` keys "r0", "r1", ... that
// all refer to one string of `bytes` ampersands.
inline std::string sharedStringDictionary(
    const std::vector<std::pair<std::string, std::string>>& entries, size_t bytes,
    uint32_t references) {
  std::vector<std::string> objects{"", bplist::ascii(std::string(bytes, '&'))};
  std::vector<std::pair<uint32_t, uint32_t>> refs;
  for (const auto& [key, value] : entries) {
    objects.push_back(bplist::ascii(key));
    objects.push_back(bplist::ascii(value));
    refs.emplace_back(objects.size() - 2, objects.size() - 1);
  }
  for (uint32_t i = 0; i < references; ++i) {
    objects.push_back(bplist::ascii("r" + std::to_string(i)));
    refs.emplace_back(objects.size() - 1, 1);
  }
  objects[0] = bplist::dictionary(refs);
  return bplist::list(objects);
}

}  // namespace vumo::testing::costly
