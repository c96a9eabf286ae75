// Property lists (XML or binary) read into plain values, for the system's code that reads a tool's
// or a file's property list without touching the platform's property-list library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vumo::platform {

struct PropertyListValue {
  // kOther stands for the types read as nothing here (data, dates, UIDs).
  enum class Kind { kOther, kString, kBoolean, kInteger, kReal, kArray, kDictionary };

  // Defined out of the class: otherwise clang, with libstdc++, asks whether a dictionary's pairs
  // can be made by default while this type is still incomplete, and fails.
  PropertyListValue();

  Kind kind = Kind::kOther;
  std::string string;
  bool boolean = false;
  int64_t integer = 0;
  double real = 0;
  std::vector<PropertyListValue> array;
  std::vector<std::pair<std::string, PropertyListValue>> dictionary;  // in the list's order

  // The dictionary's value for `key`; null when this is no dictionary or holds no such key.
  const PropertyListValue* member(std::string_view key) const;
};

// The property list in `bytes`; nothing when they hold none.
std::optional<PropertyListValue> readPropertyList(std::string_view bytes);

}  // namespace vumo::platform
