// The image decoders of the text recognizer: encoded bytes to the image library's image, within
// bounds on what decoding an image may cost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct Pix;  // the image library's image

namespace vumo::platform::tesseract_recognizer {

// Bounds of a decoded image, checked against its header before its pixels are allocated: room
// for a capture of an 8K display, and the engine's coordinates are 16-bit.
constexpr int64_t kMaxDecodedPixels = 40'000'000;
constexpr int64_t kMaxImageSide = 32767;
// Scans of one JPEG. Each scan costs the decoder a pass over the frame, so the pixel limit
// alone lets a small file of empty scans keep it busy for seconds. Encoders write one scan,
// or about ten when progressive (six for grey); a hundred leaves room for hand-made scan
// scripts, and on the largest frame the pixel limit admits costs the decoder no more than
// decoding and recognizing that frame costs anyway (about 0.3 s, 0.7 s for four components).
constexpr int kMaxJpegScans = 100;

// A PNG as its decoder is given it: the signature and the chunks that decoding reads, in
// their order. Texts, profiles and private chunks stay behind: the decoder would otherwise
// inflate a thousand compressed texts of megabytes each for nothing. None when the image
// data inflates to more than the image's rows and kPngDataMargin: the decoder swallows all of
// it, and a few megabytes of a file inflate to gigabytes.
constexpr uint64_t kPngDataMargin = 1 << 20;
struct PngForDecoding {
  std::vector<uint8_t> bytes;
  bool greyPalette = false;  // an indexed image whose palette holds greys alone
};
std::optional<PngForDecoding> pngForDecoding(const uint8_t* data, size_t size);

// The bits per pixel of the image the engine is given for these bytes; 0 when they do not
// decode.
int decodedBitsPerPixel(const uint8_t* data, size_t size);

struct PixRelease {
  void operator()(Pix* pix) const;
};
using PixRef = std::unique_ptr<Pix, PixRelease>;

enum class Decoded { kImage, kUndecodable, kTooLarge };

// The image's size is checked against the limit from its header, before anything is
// allocated for its pixels.
Decoded decode(const uint8_t* data, size_t size, PixRef& out);

}  // namespace vumo::platform::tesseract_recognizer
