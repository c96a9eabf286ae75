/*
 * Decodes PNG bytes with libpng's simplified API into straight-alpha RGBA bitmaps, draws one
 * bitmap into another with area-averaged scaling and source-over compositing, and encodes the
 * result back to PNG and base64. drawImage relies on spans to turn the destination rectangle into
 * per-pixel source ranges and weights. decodeImage and transparentBitmap both cap each side at
 * kMaxDimension.
 */
#include "image.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace vumo::darwin {
namespace {

constexpr int kMaxDimension = 16384;

// Source pixels that one target pixel covers along one axis, with the covered lengths in
// source pixels.
struct Span {
  int first = 0;
  std::vector<double> weights;
};

// Target pixel i covers target coordinates [i, i + 1); the image spans [origin, origin + extent)
// and has `count` pixels along the axis.
std::vector<Span> spans(int targetCount, double origin, double extent, int count) {
  std::vector<Span> out(targetCount);
  // A rectangle without a positive, finite extent leaves every span empty, so drawImage draws
  // nothing.
  if (!(extent > 0) || !std::isfinite(extent) || !std::isfinite(origin)) return out;
  double scale = count / extent;
  for (int i = 0; i < targetCount; ++i) {
    // Target edges are mapped to source pixel coordinates and clamped to the image: with origin 1,
    // extent 2 and four source pixels (scale 2), target pixel 1 covers source [0, 2) with weights
    // 1 and 1, while pixels 0 and 3 fall outside and stay empty.
    double s0 = std::clamp((i - origin) * scale, 0.0, static_cast<double>(count));
    double s1 = std::clamp((i + 1 - origin) * scale, 0.0, static_cast<double>(count));
    if (s1 <= s0) continue;
    Span& span = out[i];
    span.first = static_cast<int>(std::floor(s0));
    int last = std::min(count - 1, static_cast<int>(std::ceil(s1)) - 1);
    for (int s = span.first; s <= last; ++s) {
      double w = std::min(s1, s + 1.0) - std::max(s0, static_cast<double>(s));
      span.weights.push_back(w > 0 ? w : 0);
    }
  }
  return out;
}

}  // namespace

std::optional<Bitmap> decodeImage(const uint8_t* data, size_t size, uint64_t maxPixels) {
  if (data == nullptr || size == 0) return std::nullopt;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) {
    png_image_free(&image);
    return std::nullopt;
  }
  // The size the header claims is checked before the pixel buffer is allocated; the product is
  // taken in 64 bits.
  if (image.width == 0 || image.height == 0 || image.width > kMaxDimension ||
      image.height > kMaxDimension || uint64_t{image.width} * image.height > maxPixels) {
    png_image_free(&image);
    return std::nullopt;
  }
  // Set after begin_read so that finish_read converts whatever the file holds to 8-bit RGBA,
  // packed without row padding.
  image.format = PNG_FORMAT_RGBA;
  Bitmap out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

std::optional<Bitmap> transparentBitmap(int width, int height) {
  if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) {
    return std::nullopt;
  }
  // The width is widened before multiplying, so 16384 by 16384 by 4 bytes is computed in size_t.
  return Bitmap{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4, 0)};
}

void drawImage(Bitmap& target, const Bitmap& image, const platform::Rect& rect) {
  if (image.width <= 0 || image.height <= 0) return;
  // Rows of the target from the top cover y in [H - r - 1, H - r); the image's top row lies at
  // the rectangle's top, so measure rows downwards from there.
  std::vector<Span> columns = spans(target.width, rect.x, rect.width, image.width);
  std::vector<Span> rows =
      spans(target.height, target.height - (rect.y + rect.height), rect.height, image.height);
  // Source pixel area per target pixel, which turns summed weights into averages: 1024 pixels
  // drawn into 64 gives 16 by 16, a footprint of 256. With no extent it is never used, since every
  // span is then empty.
  double footprint = (image.width / rect.width) * (image.height / rect.height);
  for (int r = 0; r < target.height; ++r) {
    const Span& row = rows[r];
    if (row.weights.empty()) continue;
    for (int c = 0; c < target.width; ++c) {
      const Span& column = columns[c];
      if (column.weights.empty()) continue;
      double sum[4] = {0, 0, 0, 0};  // premultiplied
      for (size_t j = 0; j < row.weights.size(); ++j) {
        const uint8_t* line = &image.pixels[static_cast<size_t>(row.first + j) * image.width * 4];
        for (size_t i = 0; i < column.weights.size(); ++i) {
          const uint8_t* px = line + static_cast<size_t>(column.first + i) * 4;
          double w = row.weights[j] * column.weights[i];
          double a = px[3] / 255.0;
          sum[0] += w * px[0] * a;
          sum[1] += w * px[1] * a;
          sum[2] += w * px[2] * a;
          sum[3] += w * a;
        }
      }
      // Averaged coverage; where the image leaves nothing opaque, the target pixel is kept
      // unchanged.
      double sa = std::min(1.0, sum[3] / footprint);
      if (sa <= 0) continue;
      uint8_t* out = &target.pixels[(static_cast<size_t>(r) * target.width + c) * 4];
      double da = out[3] / 255.0;
      double oa = sa + da * (1 - sa);
      for (int k = 0; k < 3; ++k) {
        // Source-over in premultiplied terms, then divided by the output alpha to return to
        // straight alpha.
        double premultiplied = sum[k] / footprint + out[k] * da * (1 - sa);
        out[k] = static_cast<uint8_t>(std::clamp(std::lround(premultiplied / oa), 0L, 255L));
      }
      out[3] = static_cast<uint8_t>(std::clamp(std::lround(oa * 255.0), 0L, 255L));
    }
  }
}

std::optional<std::vector<uint8_t>> encodePng(const Bitmap& bitmap) {
  if (bitmap.width <= 0 || bitmap.height <= 0 ||
      bitmap.pixels.size() != static_cast<size_t>(bitmap.width) * bitmap.height * 4) {
    return std::nullopt;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(bitmap.width);
  image.height = static_cast<png_uint_32>(bitmap.height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first pass only measures the encoded size; the second writes into a buffer of that size
  // and reports the length it actually used.
  if (!png_image_write_get_memory_size(image, size, 0, bitmap.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, bitmap.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::string base64(const std::vector<uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Each three bytes give four characters of six bits each: the bytes of "Man" become "TWFu".
    uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two leftover bytes are padded with '=': the two bytes "Ma" give "TWE=", the single byte
  // "M" gives "TQ==".
  if (i < bytes.size()) {
    uint32_t v = bytes[i] << 16;
    if (i + 1 < bytes.size()) v |= bytes[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace vumo::darwin
