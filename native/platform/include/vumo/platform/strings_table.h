// Strings tables: the "<table>.strings" files of a bundle's localisations. Three encodings of
// the same dictionary are read: the text form ("key" = "value"; with comments and escapes, in
// UTF-8 or UTF-16 with or without a byte-order mark) and the XML and binary property-list forms
// that compiled bundles carry.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vumo::platform {

using StringsTable = std::map<std::string, std::string>;

// The table held in `bytes`, keys and values as UTF-8; nothing when the bytes are not a strings
// table (`error`, when given, then says where and why). A key given twice keeps its last value.
std::optional<StringsTable> parseStringsTable(std::string_view bytes, std::string* error = nullptr);

}  // namespace vumo::platform
