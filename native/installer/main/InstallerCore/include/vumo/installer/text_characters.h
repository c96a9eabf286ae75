// Text helpers of the installer: user-perceived characters (extended grapheme clusters) of UTF-8
// text, for the name rules that compare whole characters; the UTF-8 check; path components; and
// the lower-cased UUID text that names install runs and sessions.
#pragma once

#include <string>
#include <vector>

#include "vumo/platform/path_components.h"

namespace vumo::installer {

std::vector<std::string> textCharacters(const std::string& text);

// Whether the first scalar of a character (one element of textCharacters) has a numeric value
// of any kind: digits of any script, letter-like numbers, fractions, ideographic numerals ...
bool isNumericCharacter(const std::string& character);

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms, nothing above
// U+10FFFF).
bool isUtf8(const std::string& bytes);

// The last path component of a file path: trailing slashes are ignored, "/" stays "/".
using platform::lastPathComponent;

// The canonical text of a new random UUID, lower-cased (36 characters).
std::string lowercaseUuid();

}  // namespace vumo::installer
