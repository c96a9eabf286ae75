// Custom icons for files and folders, and the workspace's icon of a path as a PNG data URL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "vumo/platform/appkit.h"

namespace vumo::darwin {

// The rectangle in which an image of w by h is drawn, fitted and centred in a square of `side`.
platform::Rect fitInSquare(double w, double h, double side);

// Gives the item an icon made from encoded image bytes; false for undecodable bytes, an empty
// image, a failed bitmap, or a refused icon change.
bool setIconForFile(const std::string& path, const uint8_t* data, size_t size);

// "data:image/png;base64,..." of a 64 by 64 rendering of the path's icon; none when rendering
// or encoding fails.
std::optional<std::string> iconDataUrl(const std::string& path);

}  // namespace vumo::darwin
