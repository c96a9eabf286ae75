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

// What decoding one image may cost, whatever its format: a decoder that would go over any of
// these stops, and the image is refused as an undecodable one is.
//
// Pixels: the image's size is checked against its header before its pixels are allocated, and
// against the decoded image after: room for a capture of an 8K display, and the engine's
// coordinates are 16-bit.
constexpr int64_t kMaxDecodedPixels = 40'000'000;
constexpr int64_t kMaxImageSide = 32767;
// Work: the samples a decoder passes over, counted over every pass it makes (each JPEG scan
// passes over the samples of the components it names, in every strip of a TIFF). Encoders
// write one scan, or ten to twenty-four component passes when progressive; 32 passes over the
// largest frame cost the decoder about 2 s even where each pass is dearest (arithmetic coding
// with no data), no more than decoding and recognizing a plain image of that size.
constexpr int64_t kMaxDecodedSamples = 32 * kMaxDecodedPixels;
// A scan costs its decoder a set-up however few samples it names (about 0.3 us, as much as
// some hundreds of samples): it counts as at least this many, so that thousands of tiny
// strips of many scans each cost what they take.
constexpr int64_t kMinSamplesPerScan = 4096;
// Scans of one JPEG stream: encoders write one, or about ten when progressive; past a hundred
// a stream is hand-made.
constexpr int kMaxJpegScans = 100;
// Memory a decoding library may hold for its own work besides the decoded image: a
// progressive JPEG's coefficients, a JPEG 2000 decoder's sample planes. Room for the largest
// frame of four components (320 MB of JPEG coefficients).
constexpr uint64_t kMaxDecoderMemory = uint64_t{384} << 20;
// A TIFF's first directory, which the TIFF library reads whole, copying every tag's data:
// images carry some tens of tags, whose data lie side by side in the file.
constexpr uint64_t kMaxTiffEntries = 512;

// A PNG as its decoder is given it: the signature and the chunks that decoding reads, in
// their order. Texts, profiles and private chunks stay behind: the decoder would otherwise
// inflate a thousand compressed texts of megabytes each for nothing. None when the image
// data inflates to more than the image's rows and kPngDataMargin: the decoder swallows all of
// it, and a few megabytes of a file inflate to gigabytes. None as well when the first chunk is
// not the header chunk.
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
// allocated for its pixels, and the decoded image's after; the decoding stays within the
// budget above.
Decoded decode(const uint8_t* data, size_t size, PixRef& out);

}  // namespace vumo::platform::tesseract_recognizer
