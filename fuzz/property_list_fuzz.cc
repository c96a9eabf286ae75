// Invariant: a property list is read (binary or XML) into a tree within the limits the reader
// checks before the library sees the bytes: no deeper, no more objects, and no NUL in a string.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "property_list_bytes.h"  // the limits
#include "vumo/platform/property_list.h"

using vumo::platform::PropertyListValue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto root = vumo::platform::readPropertyList(bytes);
  if (!root) return 0;
  std::vector<std::pair<const PropertyListValue*, size_t>> pending{{&*root, 1}};
  size_t objects = 0;
  auto hasNul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (++objects > vumo::platform::kMaxPropertyListObjects ||
        depth > vumo::platform::kMaxPropertyListDepth || hasNul(value->string)) {
      __builtin_trap();
    }
    for (const PropertyListValue& item : value->array) pending.push_back({&item, depth + 1});
    for (const auto& [key, item] : value->dictionary) {
      // A key counts as an object of its own.
      if (hasNul(key) || ++objects > vumo::platform::kMaxPropertyListObjects) __builtin_trap();
      pending.push_back({&item, depth + 1});
    }
  }
  return 0;
}
