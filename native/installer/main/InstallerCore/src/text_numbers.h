// Decimal integers and white space in the texts the installer reads (versions, the lock's owner
// pid, the companion's answer): one reading of each for every place.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace vumo::installer {

// An optional "+" or "-" followed by one or more ASCII digits, nothing else, within the range
// of `Integer`; nothing otherwise.
template <typename Integer>
std::optional<Integer> parseInteger(std::string_view text) {
  size_t offset = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (offset == text.size()) return std::nullopt;
  for (size_t i = offset; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  // from_chars takes no "+"; a "-" it reads itself, so that the lowest value stays in range.
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  const char* last = text.data() + text.size();
  Integer value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

// The text without white space and line ends (Unicode's) at either end.
std::string trimmedWhitespace(std::string_view text);

}  // namespace vumo::installer
