// User-perceived characters (extended grapheme clusters) of UTF-8 text, for the name rules that
// compare whole characters.
#pragma once

#include <string>
#include <vector>

#include "vumo/platform/path_components.h"

namespace vumo::installer {

std::vector<std::string> textCharacters(const std::string& text);

// Whether the bytes are well-formed UTF-8.
bool isUtf8(const std::string& bytes);

// The last path component of a file path: trailing slashes are ignored, "/" stays "/".
using platform::lastPathComponent;

}  // namespace vumo::installer
