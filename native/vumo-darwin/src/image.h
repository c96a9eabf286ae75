// Images as the addon draws them: decoding of encoded image bytes, drawing into a transparent
// RGBA bitmap with source-over compositing, and PNG encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vumo/platform/appkit.h"
#include "vumo/platform/workspace_icons.h"

namespace vumo::darwin {

using Bitmap = platform::RgbaImage;  // straight alpha, rows from the top

// None when the bytes hold no image this system decodes (PNG), or one of more than `maxPixels`
// pixels: the size the header claims is checked before anything is allocated for it.
std::optional<Bitmap> decodeImage(const uint8_t* data, size_t size, uint64_t maxPixels);
// A transparent bitmap; none for a size that cannot be allocated.
std::optional<Bitmap> transparentBitmap(int width, int height);
// Draws all of `image` scaled into `rect` (origin bottom-left, as a graphics context has it),
// averaging the source pixels each target pixel covers; partly covered edge pixels get
// partial coverage.
void drawImage(Bitmap& target, const Bitmap& image, const platform::Rect& rect);
// None when encoding fails.
std::optional<std::vector<uint8_t>> encodePng(const Bitmap& bitmap);
std::string base64(const std::vector<uint8_t>& bytes);

}  // namespace vumo::darwin
