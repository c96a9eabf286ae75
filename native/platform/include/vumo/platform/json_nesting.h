// How deep the arrays and objects of a JSON text nest, counted before it is parsed: a parser
// builds every level it enters, so a text of brackets costs memory far beyond its size.
#pragma once

#include <cstddef>
#include <string_view>

namespace vumo::platform {

// Whether arrays and objects in `json` nest deeper than `limit`, counted outside strings. In a
// document that parses the count is exact; in one that does not, the parser stops at the first
// fault, no deeper than counted here.
inline bool jsonNestsDeeperThan(std::string_view json, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace vumo::platform
