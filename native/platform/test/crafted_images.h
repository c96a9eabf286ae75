// Small hand-made images for the recognizer's decoder tests: headers that lie, scans with no
// data, codecs and directories that cost the decoders far more than the file's size suggests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vumo::platform::crafted {

using Bytes = std::vector<uint8_t>;

inline void putBigEndian16(Bytes& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

inline void putBigEndian32(Bytes& out, uint32_t value) {
  putBigEndian16(out, value >> 16);
  putBigEndian16(out, value & 0xFFFF);
}

// A JPEG segment: its marker, length and payload.
inline void putJpegSegment(Bytes& out, uint8_t marker, const Bytes& payload) {
  out.insert(out.end(), {0xFF, marker});
  putBigEndian16(out, static_cast<uint32_t>(payload.size() + 2));
  out.insert(out.end(), payload.begin(), payload.end());
}

enum class Coding { kHuffman, kArithmetic };

// A progressive JPEG whose frame holds `components` components (four with the marker that
// makes them CMYK) and whose `scans` DC scans each end at once: the decoder fills in zeros and
// goes on to the next, so every scan costs it a pass over the components it names. Each scan
// names one component, or all of them when `interleaved`.
inline Bytes jpegWithEmptyScans(uint16_t width, uint16_t height, uint8_t components, int scans,
                                Coding coding = Coding::kHuffman, bool interleaved = false) {
  Bytes out = {0xFF, 0xD8};
  if (components == 4) putJpegSegment(out, 0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 0});
  Bytes quantization(65, 1);
  quantization[0] = 0;
  putJpegSegment(out, 0xDB, quantization);
  if (coding == Coding::kHuffman) {
    Bytes huffman = {0x00, 1};  // one DC code of one bit, for symbol 0
    huffman.resize(17);
    huffman.push_back(0);
    putJpegSegment(out, 0xC4, huffman);
  }
  Bytes frame = {8};
  putBigEndian16(frame, height);
  putBigEndian16(frame, width);
  frame.push_back(components);
  for (uint8_t c = 1; c <= components; ++c) frame.insert(frame.end(), {c, 0x11, 0});
  putJpegSegment(out, coding == Coding::kHuffman ? 0xC2 : 0xCA, frame);
  for (int i = 0; i < scans; ++i) {
    Bytes scan;
    if (interleaved) {
      scan.push_back(components);
      for (uint8_t c = 1; c <= components; ++c) scan.insert(scan.end(), {c, 0x00});
    } else {
      scan = {1, static_cast<uint8_t>(1 + i % components), 0x00};
    }
    scan.insert(scan.end(), {0, 0, 0});  // the DC coefficient, first approximation
    putJpegSegment(out, 0xDA, scan);
  }
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

// A little-endian TIFF: blobs laid out after the header, then one directory whose entries
// hold their values in place or point at a blob.
class TiffWriter {
 public:
  enum Type : uint16_t { kByte = 1, kShort = 3, kLong = 4, kUndefined = 7 };

  TiffWriter() : out_{'I', 'I', 42, 0, 0, 0, 0, 0} {}

  // Where the blob starts in the file.
  uint32_t add(const Bytes& blob) {
    const auto at = static_cast<uint32_t>(out_.size());
    out_.insert(out_.end(), blob.begin(), blob.end());
    if (out_.size() % 2) out_.push_back(0);
    return at;
  }

  // An entry whose value (or, past four bytes, whose data's offset) is `value`.
  void entry(uint16_t tag, Type type, uint32_t count, uint32_t value) {
    entries_.push_back({tag, type, count, value});
  }

  // An entry holding LONG values, out of place when there is more than one.
  void longs(uint16_t tag, const std::vector<uint32_t>& values) {
    if (values.size() == 1) return entry(tag, kLong, 1, values[0]);
    Bytes data;
    for (uint32_t v : values) putLittle32(data, v);
    entry(tag, kLong, static_cast<uint32_t>(values.size()), add(data));
  }

  Bytes finish() {
    Bytes out = out_;
    const auto directory = static_cast<uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(directory >> (8 * i));
    out.push_back(static_cast<uint8_t>(entries_.size()));
    out.push_back(static_cast<uint8_t>(entries_.size() >> 8));
    std::vector<Entry> sorted = entries_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    for (const Entry& e : sorted) {
      out.insert(out.end(), {static_cast<uint8_t>(e.tag), static_cast<uint8_t>(e.tag >> 8),
                             static_cast<uint8_t>(e.type), 0});
      putLittle32(out, e.count);
      putLittle32(out, e.value);
    }
    putLittle32(out, 0);  // no further directory
    return out;
  }

 private:
  struct Entry {
    uint16_t tag;
    Type type;
    uint32_t count;
    uint32_t value;
  };
  static void putLittle32(Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  Bytes out_;
  std::vector<Entry> entries_;
};

// The directory of an 8-bit image of `samples` samples a pixel in strips of `rowsPerStrip`
// rows at the offsets and of the sizes given.
inline void tiffImageEntries(TiffWriter& tiff, uint32_t width, uint32_t height, uint16_t samples,
                             uint16_t compression, uint32_t rowsPerStrip,
                             const std::vector<uint32_t>& offsets,
                             const std::vector<uint32_t>& sizes) {
  using W = TiffWriter;
  tiff.entry(256, W::kLong, 1, width);
  tiff.entry(257, W::kLong, 1, height);
  if (samples == 1) {
    tiff.entry(258, W::kShort, 1, 8);
  } else {
    Bytes bits;
    for (uint16_t i = 0; i < samples; ++i) bits.insert(bits.end(), {8, 0});
    tiff.entry(258, W::kShort, samples, tiff.add(bits));
  }
  tiff.entry(259, W::kShort, 1, compression);
  tiff.entry(262, W::kShort, 1, samples == 1 ? 1 : 2);  // black is zero; RGB
  tiff.longs(273, offsets);
  tiff.entry(277, W::kShort, 1, samples);
  tiff.entry(278, W::kLong, 1, rowsPerStrip);
  tiff.longs(279, sizes);
}

// An RGB TIFF in one strip compressed as JBIG, whose bi-level image header claims `width` x
// `height`: the JBIG decoder allocates for that size, and ends the process when it cannot.
inline Bytes tiffJbig(uint32_t width, uint32_t height) {
  TiffWriter tiff;
  Bytes header = {0, 0, 1, 0};  // lowest and highest resolution layer, one bit plane
  putBigEndian32(header, width);
  putBigEndian32(header, height);
  putBigEndian32(header, 128);  // lines per stripe
  header.insert(header.end(), {0, 0, 0, 0});
  const uint32_t strip = tiff.add(header);
  tiffImageEntries(tiff, 16, 16, 3, 34661, 16, {strip}, {static_cast<uint32_t>(header.size())});
  return tiff.finish();
}

// A small uncompressed grey TIFF with `tags` private tags of its directory each pointing at one
// blob of `blobSize` bytes: the TIFF library keeps a copy of every tag's data.
inline Bytes tiffTagsSharingABlob(int tags, uint32_t blobSize) {
  TiffWriter tiff;
  const uint32_t pixels = tiff.add(Bytes(64, 0x80));
  const uint32_t blob = tiff.add(Bytes(blobSize, 'x'));
  tiffImageEntries(tiff, 8, 8, 1, 1, 8, {pixels}, {64});
  for (int i = 0; i < tags; ++i) {
    tiff.entry(static_cast<uint16_t>(60000 + i), TiffWriter::kUndefined, blobSize, blob);
  }
  return tiff.finish();
}

// A TIFF of `strips` one-row strips compressed as JPEG, of one (grey) or three (RGB) samples a
// pixel, every strip the same progressive stream of `scans` empty scans of all its components:
// each strip is a decoding of its own.
inline Bytes tiffOfJpegStrips(uint16_t width, uint32_t strips, int scans,
                              Coding coding = Coding::kHuffman, uint8_t samples = 1) {
  TiffWriter tiff;
  const Bytes stream = jpegWithEmptyScans(width, 1, samples, scans, coding, true);
  const uint32_t at = tiff.add(stream);
  tiffImageEntries(tiff, width, strips, samples, 7, 1, std::vector<uint32_t>(strips, at),
                   std::vector<uint32_t>(strips, static_cast<uint32_t>(stream.size())));
  return tiff.finish();
}

inline void putJp2Box(Bytes& out, const char* type, const Bytes& content) {
  putBigEndian32(out, static_cast<uint32_t>(content.size() + 8));
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), content.begin(), content.end());
}

// A JPEG 2000 file whose codestream declares `width` x `height` of `components` components in
// tiles of `tileSide` (one tile when 0), the first of them with no coded data and the others
// missing, and whose file-type box lists, among its brands, the bytes of an image header box for
// `claimedWidth` x `claimedHeight`, found before the real one by a reader that looks for the
// first "ihdr" in the file.
inline Bytes jp2Claiming(uint32_t claimedWidth, uint32_t claimedHeight, uint32_t width,
                         uint32_t height, uint16_t components = 1, uint32_t tileSide = 0) {
  const uint32_t tileWidth = tileSide ? tileSide : width, tileHeight = tileSide ? tileSide : height;
  Bytes out = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  Bytes brands = {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' ', 'i', 'h', 'd', 'r'};
  putBigEndian32(brands, claimedHeight);
  putBigEndian32(brands, claimedWidth);
  brands.insert(brands.end(), {0, 1, 7, 7});  // one component of 8 bits
  putJp2Box(out, "ftyp", brands);
  Bytes header;
  putBigEndian32(header, height);
  putBigEndian32(header, width);
  putBigEndian16(header, components);
  header.insert(header.end(), {7, 7, 0, 0});
  Bytes jp2h;
  putJp2Box(jp2h, "ihdr", header);
  Bytes colour = {1, 0, 0};
  putBigEndian32(colour, components == 1 ? 17 : 16);  // grey, or sRGB
  putJp2Box(jp2h, "colr", colour);
  putJp2Box(out, "jp2h", jp2h);

  Bytes code = {0xFF, 0x4F, 0xFF, 0x51};
  putBigEndian16(code, 38 + 3 * components);
  putBigEndian16(code, 0);
  for (uint32_t v : {width, height, 0u, 0u, tileWidth, tileHeight, 0u, 0u}) putBigEndian32(code, v);
  putBigEndian16(code, components);
  for (uint16_t c = 0; c < components; ++c) code.insert(code.end(), {7, 1, 1});
  // Five reversible decomposition levels, 64 x 64 code blocks, one layer.
  code.insert(code.end(), {0xFF, 0x52, 0, 12, 0, 0, 0, 1, 0, 5, 4, 4, 0, 1});
  Bytes quantization = {0x40};
  for (int band = 0; band < 16; ++band) quantization.push_back(9 << 3);
  putJpegSegment(code, 0x5C, quantization);
  code.insert(code.end(), {0xFF, 0x90, 0, 10, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0x93});
  // Six empty packets for each component: one a resolution level.
  code.insert(code.end(), size_t{6} * components, 0);
  code.insert(code.end(), {0xFF, 0xD9});
  out.insert(out.end(), {0, 0, 0, 0, 'j', 'p', '2', 'c'});  // the last box runs to the end
  out.insert(out.end(), code.begin(), code.end());
  return out;
}

}  // namespace vumo::platform::crafted
