// BMP, every kind its writers make: palettes of 1, 4 and 8 bits (run-length coded or not), 16
// and 32 bits with or without channel masks, 24 bits, and alpha composited onto a white page.
// The work is the image's own pixels and the file's bytes: a run-length stream writes inside
// the rows its header declares, or the image is refused.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "image_decode_parts.h"

namespace vumo::platform::tesseract_recognizer {
namespace {

constexpr uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kAlphaBitFields = 6;

// A channel as a mask of a pixel's bits, scaled to 8 bits.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t top = 0;  // the channel's largest value

  explicit Channel(uint32_t m = 0) : mask(m) {
    if (mask) {
      shift = std::countr_zero(mask);
      top = mask >> shift;
    }
  }
  uint32_t of(uint32_t pixel, uint32_t absent) const {
    return top ? static_cast<uint32_t>((uint64_t{(pixel & mask) >> shift} * 255 + top / 2) / top)
               : absent;
  }
};

// The image as it is written: a row at a time, or a pixel at a time for run-length streams,
// into a page that starts white (what a stream skips stays white, as a transparent area would).
class Page {
 public:
  Page(PIX* pix, bool topDown, bool grey) : pix_(pix), topDown_(topDown), grey_(grey) {}

  void set(uint32_t x, uint32_t row, uint8_t r, uint8_t g, uint8_t b) {
    l_uint32* line = pixGetData(pix_) + static_cast<size_t>(lineOf(row)) * pixGetWpl(pix_);
    if (grey_) {
      SET_DATA_BYTE(line, x, r);
    } else {
      line[x] = (l_uint32{r} << L_RED_SHIFT) | (l_uint32{g} << L_GREEN_SHIFT) |
                (l_uint32{b} << L_BLUE_SHIFT);
    }
  }

 private:
  uint32_t lineOf(uint32_t row) const {
    return topDown_ ? row : static_cast<uint32_t>(pixGetHeight(pix_)) - 1 - row;
  }
  PIX* pix_;
  bool topDown_, grey_;
};

struct Palette {
  uint8_t rgb[256][3] = {};
  uint32_t count = 0;
  bool grey = true;
};

// A run-length stream of palette indices, 8 or 4 bits each. A run or a move past the end of
// its row or below the last row, or a stream that breaks off before its end, is damage.
bool decodeRunLength(const uint8_t* in, size_t size, bool nibbles, const Palette& palette,
                     uint32_t width, uint32_t height, Page& page) {
  uint32_t x = 0, y = 0;
  size_t at = 0;
  auto put = [&](uint32_t count, auto index) {
    if (y >= height || count > width - x) return false;
    for (uint32_t i = 0; i < count; ++i, ++x) {
      const uint8_t p = index(i);
      if (p >= palette.count) return false;
      page.set(x, y, palette.rgb[p][0], palette.rgb[p][1], palette.rgb[p][2]);
    }
    return true;
  };
  while (size - at >= 2) {
    const uint8_t count = in[at], value = in[at + 1];
    at += 2;
    if (count > 0) {  // a run of one index, or of two alternating
      const bool ok = put(count, [&](uint32_t i) {
        return nibbles ? static_cast<uint8_t>(i % 2 ? value & 15 : value >> 4) : value;
      });
      if (!ok) return false;
    } else if (value == 0) {  // the end of a row
      x = 0;
      ++y;
    } else if (value == 1) {  // the end of the image
      return true;
    } else if (value == 2) {  // a move right and down
      if (size - at < 2) return false;
      x += in[at];
      y += in[at + 1];
      at += 2;
      if (x > width || y > height) return false;
    } else {  // `value` indices as they are, padded to an even number of bytes
      const size_t bytes = nibbles ? (size_t{value} + 1) / 2 : value;
      // The padding counts too: without it the stream has broken off, and a position past its
      // end would leave `size - at` meaning nothing.
      if (size - at < bytes + bytes % 2) return false;
      const uint8_t* literal = in + at;
      const bool ok = put(value, [&](uint32_t i) {
        return nibbles ? static_cast<uint8_t>(i % 2 ? literal[i / 2] & 15 : literal[i / 2] >> 4)
                       : literal[i];
      });
      if (!ok) return false;
      at += bytes + bytes % 2;
    }
  }
  return false;
}

}  // namespace

Decoded decodeBmp(const uint8_t* data, size_t size, PixRef& out) {
  if (size < 26 || data[0] != 'B' || data[1] != 'M') return Decoded::kUndecodable;
  const uint32_t pixelsAt = little32(data + 10), headerSize = little32(data + 14);
  int64_t width = 0, height = 0;
  uint32_t bits = 0, compression = kRgb, colours = 0;
  const bool core = headerSize == 12;
  if (core) {
    width = little16(data + 18);
    height = little16(data + 20);
    bits = little16(data + 24);
  } else {
    if (headerSize < 40 || headerSize > size - 14) return Decoded::kUndecodable;
    width = static_cast<int32_t>(little32(data + 18));
    height = static_cast<int32_t>(little32(data + 22));
    bits = little16(data + 28);
    compression = little32(data + 30);
    colours = little32(data + 46);
  }
  const bool topDown = height < 0;
  if (topDown) height = -height;
  if (!withinPixelLimit(width, height)) return Decoded::kTooLarge;
  // The channel masks: in the header from its third version on, else after it.
  uint32_t masks[4] = {};
  size_t afterHeader = 14 + size_t{headerSize};
  if (compression == kBitFields || compression == kAlphaBitFields) {
    const uint32_t count = compression == kBitFields ? 3 : 4;
    const size_t at = headerSize >= 52 ? 54 : afterHeader;
    if (at + 4 * count > size) return Decoded::kUndecodable;
    for (uint32_t i = 0; i < count; ++i) masks[i] = little32(data + at + 4 * i);
    if (headerSize == 40) afterHeader += 4 * count;
    if (headerSize >= 56) masks[3] = little32(data + 66);
  } else if (compression == kRgb && bits == 16) {
    masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
  } else if (compression == kRgb && bits == 32) {
    masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
  }
  const bool indexed = bits == 1 || bits == 4 || bits == 8;
  const bool masked =
      (bits == 16 || bits == 32) &&
      (compression == kRgb || compression == kBitFields || compression == kAlphaBitFields);
  const bool runLength = (compression == kRle8 && bits == 8) || (compression == kRle4 && bits == 4);
  if (!(runLength || (compression == kRgb && (indexed || bits == 24)) || masked)) {
    return Decoded::kUndecodable;
  }
  Palette palette;
  if (indexed) {
    const uint32_t entry = core ? 3 : 4;
    palette.count = colours == 0 || colours > (1u << bits) ? 1u << bits : colours;
    if (afterHeader + size_t{entry} * palette.count > size) return Decoded::kUndecodable;
    for (uint32_t i = 0; i < palette.count; ++i) {
      const uint8_t* bgr = data + afterHeader + entry * i;
      palette.rgb[i][0] = bgr[2], palette.rgb[i][1] = bgr[1], palette.rgb[i][2] = bgr[0];
      palette.grey &= bgr[0] == bgr[1] && bgr[1] == bgr[2];
    }
  }
  if (pixelsAt >= size) return Decoded::kUndecodable;
  const uint8_t* pixels = data + pixelsAt;
  const size_t pixelBytes = size - pixelsAt;
  const auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  const size_t stride = (size_t{w} * bits + 31) / 32 * 4;
  if (!runLength && stride * h > pixelBytes) return Decoded::kUndecodable;

  const bool grey = indexed && palette.grey;
  PixRef pix(pixCreateNoInit(w, h, grey ? 8 : 32));
  if (!pix) return Decoded::kUndecodable;
  Page page(pix.get(), topDown, grey);
  if (runLength) {
    pixSetAll(pix.get());
    if (!decodeRunLength(pixels, pixelBytes, bits == 4, palette, w, h, page)) {
      return Decoded::kUndecodable;
    }
    out = std::move(pix);
    return Decoded::kImage;
  }
  if (grey) {  // cleared row padding, as the engine reads whole words
    for (uint32_t y = 0; y < h; ++y) pixGetData(pix.get())[(y + 1) * pixGetWpl(pix.get()) - 1] = 0;
  }
  const Channel red(masks[0]), green(masks[1]), blue(masks[2]);
  Channel alpha(masks[3]);
  // A 32-bit image without masks keeps its fourth byte free; writers that fill it mean alpha,
  // and ones that leave it zero mean an opaque image.
  if (bits == 32 && compression == kRgb) {
    bool anyAlpha = false;
    for (uint32_t y = 0; y < h && !anyAlpha; ++y) {
      for (uint32_t x = 0; x < w && !anyAlpha; ++x) anyAlpha = pixels[y * stride + 4 * x + 3];
    }
    if (anyAlpha) alpha = Channel(0xFF000000);
  }
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = pixels + y * stride;
    for (uint32_t x = 0; x < w; ++x) {
      if (indexed) {
        const uint32_t bit = x * bits;
        const uint8_t p = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        if (p >= palette.count) return Decoded::kUndecodable;
        page.set(x, y, palette.rgb[p][0], palette.rgb[p][1], palette.rgb[p][2]);
      } else if (bits == 24) {
        page.set(x, y, row[3 * x + 2], row[3 * x + 1], row[3 * x]);
      } else {
        const uint32_t p = bits == 16 ? little16(row + 2 * x) : little32(row + 4 * x);
        const uint32_t a = alpha.of(p, 255);
        page.set(x, y, overWhite(red.of(p, 0), a), overWhite(green.of(p, 0), a),
                 overWhite(blue.of(p, 0), a));
      }
    }
  }
  out = std::move(pix);
  return Decoded::kImage;
}

}  // namespace vumo::platform::tesseract_recognizer
