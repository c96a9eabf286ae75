// Bundles and their information dictionaries (Contents/Info.plist), read with the platform's
// property-list reader. Values keep their property-list type so callers can tell a string from a
// number or a Boolean.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace vumo::platform {

struct PropertyValue {
  // monostate stands for the types the information dictionary is never read as
  // (dictionaries, arrays, data, dates).
  std::variant<std::monostate, std::string, bool, int64_t, double> value;

  const std::string* asString() const { return std::get_if<std::string>(&value); }
  const bool* asBool() const { return std::get_if<bool>(&value); }
};

using InfoDictionary = std::map<std::string, PropertyValue>;

// The information dictionary of the bundle at `bundlePath`; nothing when no bundle is there (the
// path is not a directory). A bundle without a readable Info.plist has an empty dictionary.
std::optional<InfoDictionary> readBundleInfoDictionary(const std::string& bundlePath);

// The running program's bundle: the folder holding Contents/MacOS/<program>, or the program's
// own folder when it does not run from a bundle.
std::string mainBundlePath();

}  // namespace vumo::platform
