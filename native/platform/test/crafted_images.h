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

// A box of an image file: its size, its type and its body; a full box's body begins with its
// version and flags.
inline Bytes isoBox(const char* type, const Bytes& body) {
  Bytes out;
  putBigEndian32(out, static_cast<uint32_t>(body.size() + 8));
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline Bytes isoFullBox(const char* type, uint8_t version, const Bytes& body) {
  Bytes full = {version, 0, 0, 0};
  full.insert(full.end(), body.begin(), body.end());
  return isoBox(type, full);
}

// The body of the first box of `type` among the boxes side by side in `data`.
inline Bytes isoChild(const Bytes& data, const char* type, size_t skip = 0) {
  for (size_t at = skip; at + 8 <= data.size();) {
    const size_t size =
        (size_t{data[at]} << 24) | (data[at + 1] << 16) | (data[at + 2] << 8) | data[at + 3];
    if (size < 8 || size > data.size() - at) break;
    if (std::memcmp(data.data() + at + 4, type, 4) == 0) {
      return Bytes(data.begin() + at + 8, data.begin() + at + size);
    }
    at += size;
  }
  return {};
}

// One item of a HEIF file: its id, type, data and property boxes.
struct HeifItem {
  uint16_t id;
  const char* type;
  Bytes data;
  std::vector<Bytes> properties;
};

// A HEIF file of `items`, the first of them primary, with references of one type from one item
// to others (`dimg` for a grid's tiles, `auxl` from an alpha to its image). Items with the same
// property boxes share them.
struct HeifReference {
  const char* type;
  uint16_t from;
  std::vector<uint16_t> to;
};
inline Bytes heifOf(const std::vector<HeifItem>& items,
                    const std::vector<HeifReference>& references = {}, const char* brand = "heic") {
  Bytes ftyp(brand, brand + 4);
  ftyp.insert(ftyp.end(), {0, 0, 0, 0, 'm', 'i', 'f', '1'});
  ftyp.insert(ftyp.end(), brand, brand + 4);
  ftyp = isoBox("ftyp", ftyp);
  Bytes hdlr(4, 0);
  hdlr.insert(hdlr.end(), {'p', 'i', 'c', 't'});
  hdlr.resize(hdlr.size() + 13, 0);
  Bytes infos, properties, associations;
  std::vector<Bytes> known;
  putBigEndian16(infos, static_cast<uint32_t>(items.size()));
  putBigEndian32(associations, static_cast<uint32_t>(items.size()));
  for (const HeifItem& item : items) {
    Bytes infe;
    putBigEndian16(infe, item.id);
    putBigEndian16(infe, 0);
    infe.insert(infe.end(), item.type, item.type + 4);
    infe.push_back(0);
    const Bytes entry = isoFullBox("infe", 2, infe);
    infos.insert(infos.end(), entry.begin(), entry.end());
    putBigEndian16(associations, item.id);
    associations.push_back(static_cast<uint8_t>(item.properties.size()));
    for (const Bytes& property : item.properties) {
      auto at = std::find(known.begin(), known.end(), property);
      if (at == known.end()) at = known.insert(known.end(), property);
      putBigEndian16(associations, 0x8000 | static_cast<uint32_t>(at - known.begin() + 1));
    }
  }
  for (const Bytes& property : known)
    properties.insert(properties.end(), property.begin(), property.end());
  Bytes iref;
  for (const HeifReference& r : references) {
    Bytes body;
    putBigEndian16(body, r.from);
    putBigEndian16(body, static_cast<uint32_t>(r.to.size()));
    for (uint16_t to : r.to) putBigEndian16(body, to);
    const Bytes box = isoBox(r.type, body);
    iref.insert(iref.end(), box.begin(), box.end());
  }
  Bytes iprp = isoBox("ipco", properties);
  Bytes ipma = {0, 0, 0, 1};  // 16-bit property indices
  ipma.insert(ipma.end(), associations.begin(), associations.end());
  ipma = isoBox("ipma", ipma);
  iprp.insert(iprp.end(), ipma.begin(), ipma.end());
  // Item data follow the meta box in one media data box, in the items' order.
  auto meta = [&](uint32_t dataStart) {
    Bytes iloc = {0x44, 0x00};
    putBigEndian16(iloc, static_cast<uint32_t>(items.size()));
    for (const HeifItem& item : items) {
      putBigEndian16(iloc, item.id);
      putBigEndian16(iloc, 0);
      putBigEndian16(iloc, 1);
      putBigEndian32(iloc, dataStart);
      putBigEndian32(iloc, static_cast<uint32_t>(item.data.size()));
      dataStart += static_cast<uint32_t>(item.data.size());
    }
    Bytes body = isoFullBox("hdlr", 0, hdlr);
    for (const Bytes& box :
         {isoFullBox("pitm", 0,
                     {static_cast<uint8_t>(items[0].id >> 8), static_cast<uint8_t>(items[0].id)}),
          isoFullBox("iloc", 0, iloc), isoFullBox("iinf", 0, infos), isoFullBox("iref", 0, iref),
          isoBox("iprp", iprp)}) {
      body.insert(body.end(), box.begin(), box.end());
    }
    return isoFullBox("meta", 0, body);
  };
  const auto start = static_cast<uint32_t>(ftyp.size() + meta(0).size() + 8);
  Bytes out = ftyp;
  const Bytes metaBox = meta(start);
  out.insert(out.end(), metaBox.begin(), metaBox.end());
  Bytes media;
  for (const HeifItem& item : items) media.insert(media.end(), item.data.begin(), item.data.end());
  const Bytes mdat = isoBox("mdat", media);
  out.insert(out.end(), mdat.begin(), mdat.end());
  return out;
}

inline Bytes heifSpatialExtent(uint32_t width, uint32_t height) {
  Bytes body;
  putBigEndian32(body, width);
  putBigEndian32(body, height);
  return isoFullBox("ispe", 0, body);
}

// A grid item's data: `rows` x `columns` tiles put together on a canvas of `width` x `height`.
inline Bytes heifGrid(uint32_t rows, uint32_t columns, uint32_t width, uint32_t height) {
  Bytes grid = {0, 1, static_cast<uint8_t>(rows - 1), static_cast<uint8_t>(columns - 1)};
  putBigEndian32(grid, width);
  putBigEndian32(grid, height);
  return grid;
}

// Bits written most significant first, with the unsigned Exp-Golomb numbers of video codecs.
class BitWriter {
 public:
  void put(uint64_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used_ % 8 == 0) out_.push_back(0);
      out_.back() |= static_cast<uint8_t>(((value >> i) & 1) << (7 - used_ % 8));
      ++used_;
    }
  }
  void golomb(uint64_t value) {
    int bits = 0;
    while ((value + 1) >> (bits + 1)) ++bits;
    put(0, bits);
    put(value + 1, bits + 1);
  }
  Bytes bytes() const { return out_; }

 private:
  Bytes out_;
  size_t used_ = 0;
};

// An HEVC configuration property holding one sequence parameter set of `width` x `height`
// 4:2:0 8-bit pictures; NAL units carry 4-byte lengths.
inline Bytes hevcConfiguration(uint32_t width, uint32_t height) {
  BitWriter sps;
  sps.put(0x4201, 16);  // the unit's header: a sequence parameter set
  sps.put(0, 4);        // the video parameter set
  sps.put(0, 3);        // one sub-layer
  sps.put(1, 1);
  sps.put(1, 8);  // the Main profile
  sps.put(0x60000000, 32);
  sps.put(0x900000000000, 48);
  sps.put(90, 8);  // level 3
  sps.golomb(0);   // its id
  sps.golomb(1);   // 4:2:0
  sps.golomb(width);
  sps.golomb(height);
  sps.put(0, 1);  // no conformance window
  sps.golomb(0);  // 8-bit samples
  sps.golomb(0);
  sps.put(1, 1);
  const Bytes unit = sps.bytes();
  Bytes body = {1, 1,  0x60, 0, 0,    0,    0x90, 0,    0, 0, 0,
                0, 90, 0xF0, 0, 0xFC, 0xFD, 0xF8, 0xF8, 0, 0, 0x0F};
  body.insert(body.end(), {1, 0x80 | 33, 0, 1});
  putBigEndian16(body, static_cast<uint32_t>(unit.size()));
  body.insert(body.end(), unit.begin(), unit.end());
  return isoBox("hvcC", body);
}

// `pictures` one-slice pictures of no data: each the start of a picture to its decoder.
inline Bytes hevcPictures(int pictures) {
  Bytes out;
  for (int i = 0; i < pictures; ++i) {
    putBigEndian32(out, 3);
    out.insert(out.end(), {0x26, 0x01, 0x80});  // an intra slice, the first of its picture
  }
  return out;
}

// An AV1 configuration property of 8-bit 4:2:0 pictures, and a reduced sequence header that
// allows frames of up to `width` x `height`, followed by `frames` empty frames.
inline Bytes av1Configuration() { return isoBox("av1C", {0x81, 0x00, 0x0C, 0x00}); }

inline Bytes av1Frames(uint32_t width, uint32_t height, int frames) {
  BitWriter header;
  header.put(0, 3);   // profile 0
  header.put(1, 1);   // a still picture
  header.put(1, 1);   // a reduced header
  header.put(31, 5);  // its level
  header.put(15, 4);  // 16-bit sizes
  header.put(15, 4);
  header.put(width - 1, 16);
  header.put(height - 1, 16);
  const Bytes sequence = header.bytes();
  Bytes out = {0x0A, static_cast<uint8_t>(sequence.size())};  // a sequence header and its size
  out.insert(out.end(), sequence.begin(), sequence.end());
  for (int i = 0; i < frames; ++i) out.insert(out.end(), {0x32, 0x01, 0x00});  // a frame
  return out;
}

// A little-endian TIFF of `width` x `height` 8-bit pixels of `samples` samples, in tiles of
// `tileWidth` x `tileHeight`, one plane for each sample when `separatePlanes`; every tile is the
// same 16 bytes of LZW-coded data.
inline Bytes tiffOfTiles(uint32_t width, uint32_t height, uint32_t tileWidth, uint32_t tileHeight,
                         uint16_t samples = 1, bool separatePlanes = false) {
  using W = TiffWriter;
  TiffWriter tiff;
  const uint32_t data = tiff.add(Bytes(16, 0x80));
  const uint64_t tiles = uint64_t{(width + tileWidth - 1) / tileWidth} *
                         ((height + tileHeight - 1) / tileHeight) * (separatePlanes ? samples : 1);
  tiff.entry(256, W::kLong, 1, width);
  tiff.entry(257, W::kLong, 1, height);
  tiff.entry(258, W::kShort, 1, 8);
  tiff.entry(259, W::kShort, 1, 5);
  tiff.entry(262, W::kShort, 1, 1);
  tiff.entry(277, W::kShort, 1, samples);
  tiff.entry(284, W::kShort, 1, separatePlanes ? 2 : 1);
  tiff.entry(322, W::kLong, 1, tileWidth);
  tiff.entry(323, W::kLong, 1, tileHeight);
  // At most 65536 tiles are written out: the directory's count says the rest.
  const auto written = static_cast<uint32_t>(std::min<uint64_t>(tiles, 1 << 16));
  tiff.longs(324, std::vector<uint32_t>(written, data));
  tiff.longs(325, std::vector<uint32_t>(written, 16));
  return tiff.finish();
}

// A run-length BMP of `width` x `height`, 8-bit (or 4-bit: `nibbles`), whose stream is `stream`,
// with a palette of black and white.
inline Bytes bmpRunLength(int32_t width, int32_t height, const Bytes& stream,
                          bool nibbles = false) {
  auto little32 = [](Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  Bytes out = {'B', 'M'};
  const uint32_t offset = 14 + 40 + 8;
  little32(out, offset + static_cast<uint32_t>(stream.size()));
  little32(out, 0);
  little32(out, offset);
  little32(out, 40);
  little32(out, static_cast<uint32_t>(width));
  little32(out, static_cast<uint32_t>(height));
  out.insert(out.end(), {1, 0, static_cast<uint8_t>(nibbles ? 4 : 8), 0});
  little32(out, nibbles ? 2 : 1);  // 4-bit or 8-bit runs
  little32(out, static_cast<uint32_t>(stream.size()));
  little32(out, 2835);
  little32(out, 2835);
  little32(out, 2);
  little32(out, 0);
  out.insert(out.end(), {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0});
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

}  // namespace vumo::platform::crafted
