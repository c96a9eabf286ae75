// What the recognizer's decoders share: the pixel limit, the work budget of one decoding and
// the rows they write into the image library's image.
#pragma once

#include <leptonica/allheaders.h>

#include <cstddef>
#include <cstdint>

#include "image_decode.h"

struct heif_decoder_plugin;

namespace vumo::platform::tesseract_recognizer {

inline bool withinPixelLimit(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= kMaxDecodedPixels;
}

// What one decoding has spent of the work every decoder shares.
class DecodeBudget {
 public:
  // False once the samples passed over so far are more than the budget holds.
  bool spend(int64_t samples) {
    spent_ += samples;
    return spent_ <= kMaxDecodedSamples;
  }

 private:
  int64_t spent_ = 0;
};

// A grey source stays 8-bit: the engine reads that as it is, where it would fold three equal
// channels back into one, at a cost, and threshold them one by one.
enum class Pixels { kGrey, kRgb };

// One row of packed bytes, one (grey) or three (RGB) a pixel, into the image. The image is
// made without clearing it (every row is written, or the image is dropped): the padding of a
// grey row's last word is cleared here.
void setRow(PIX* pix, uint32_t y, const uint8_t* in, Pixels pixels);

// A colour seen through `alpha` over a white page.
inline uint8_t overWhite(uint32_t colour, uint32_t alpha) {
  return static_cast<uint8_t>((colour * alpha + 255 * (255 - alpha) + 127) / 255);
}

inline uint32_t bigEndian16(const uint8_t* at) { return (uint32_t{at[0]} << 8) | at[1]; }
inline uint32_t bigEndian32(const uint8_t* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}
inline uint32_t little16(const uint8_t* at) { return at[0] | (uint32_t{at[1]} << 8); }
inline uint32_t little32(const uint8_t* at) { return little16(at) | (little16(at + 2) << 16); }

// The decoders of the formats that the image library does not read, each within the budget
// and the pixel limit, each checked from its own header before anything is allocated for it.
Decoded decodeBmp(const uint8_t* data, size_t size, PixRef& out);
bool isHeif(const uint8_t* data, size_t size);
Decoded decodeHeif(const uint8_t* data, size_t size, DecodeBudget& budget, PixRef& out);
// The HEVC decoder that libheif is given, under its own name: it decodes on the calling thread.
inline constexpr char kHevcDecoderId[] = "hevc-calling-thread";
const heif_decoder_plugin& hevcDecoderPlugin();

}  // namespace vumo::platform::tesseract_recognizer
