// What the extension hands to the main application: staged file names, the manifest's bytes,
// the deep link, and the containing application. Pure functions over names and paths; the
// controller does the file system and the opening.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vumo/platform/path_components.h"

namespace vumo::share {

// A manifest item: {"kind": "file", "name", "path"}, {"kind": "text", "text"} or
// {"kind": "url", "url"}; keys are kept sorted, as they are written.
using ManifestItem = std::map<std::string, std::string>;

using platform::appendingPathComponent;
using platform::deletingLastPathComponent;
using platform::deletingPathExtension;
using platform::lastPathComponent;
using platform::nulBytesAsSeparators;
using platform::pathExtension;

// How many names one search asks about (the name itself and numbered ones) before it gives its
// attachment up: far more than one share holds, and still a bounded search while the staging
// lock is held.
inline constexpr unsigned long kUniqueNameTries = 10000;

// For each name in a directory that was found taken: the number its next search tries first.
using UniqueNameMemory = std::unordered_map<std::string, unsigned long>;

// A free path for `name` in `directory`: the name itself, else "base n.ext" (or "name n"
// without an extension) for n = 2, 3, 4, ..., the first that is free. Numbers that an earlier
// search of `memory` found taken or gave out are not asked about again, so attachments of one
// name cost no more than as many distinct names; the number given out last is asked about
// again, since its write may have failed. Nothing when kUniqueNameTries names were all taken;
// the next search goes on from there. `exists` tells what is taken.
std::optional<std::string> uniqueDestination(std::string_view name, std::string_view directory,
                                             const std::function<bool(const std::string&)>& exists,
                                             UniqueNameMemory& memory);

// The manifest's JSON text: pretty-printed with two-space indentation and " : " between key
// and value, keys sorted, forward slashes escaped, no final line end.
std::string serializeJSON(const nlohmann::json& value);
std::string manifestJSON(std::string_view requestID, const std::vector<ManifestItem>& items);

// "vumo-pell://share/<requestID>".
std::string deepLinkText(std::string_view requestID);

// The application that contains the extension bundle (<app>.app/Contents/PlugIns/<ext>.appex),
// or nothing when the bundle does not lie inside an ".app".
std::optional<std::string> hostApplicationPath(std::string_view extensionBundlePath);

}  // namespace vumo::share
