#include "image_decode.h"

#include <jpeglib.h>
#include <leptonica/allheaders.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <utility>

#include "image_decode_parts.h"

namespace vumo::platform::tesseract_recognizer {

void PixRelease::operator()(PIX* pix) const { pixDestroy(&pix); }

void setRow(PIX* pix, uint32_t y, const uint8_t* in, Pixels pixels) {
  const int wpl = pixGetWpl(pix);
  l_uint32* line = pixGetData(pix) + static_cast<size_t>(y) * wpl;
  const uint32_t width = pixGetWidth(pix);
  if (pixels == Pixels::kGrey) {
    if (wpl > 0) line[wpl - 1] = 0;
    for (uint32_t x = 0; x < width; ++x) SET_DATA_BYTE(line, x, in[x]);
  } else {
    // What composeRGBPixel does, without a call for each pixel.
    for (uint32_t x = 0; x < width; ++x, in += 3) {
      line[x] = (l_uint32{in[0]} << L_RED_SHIFT) | (l_uint32{in[1]} << L_GREEN_SHIFT) |
                (l_uint32{in[2]} << L_BLUE_SHIFT);
    }
  }
}

namespace {

// The bytes a PNG's image data inflates to: a filter byte and the packed pixels of each row,
// of each of the seven passes when interlaced.
uint64_t pngRowBytes(uint32_t width, uint32_t height, uint8_t depth, uint8_t colourType,
                     bool interlaced) {
  constexpr uint8_t kChannels[] = {1, 0, 3, 1, 2, 0, 4};
  const uint64_t bits = uint64_t{depth} * (colourType < 7 ? kChannels[colourType] : 4);
  auto rows = [&](uint64_t w, uint64_t h) { return w && h ? h * (1 + (w * bits + 7) / 8) : 0; };
  if (!interlaced) return rows(width, height);
  struct Pass {
    uint32_t x, y, dx, dy;
  };
  constexpr Pass kPasses[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                              {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  uint64_t total = 0;
  for (const Pass& p : kPasses) {
    total += rows(width > p.x ? (width - p.x + p.dx - 1) / p.dx : 0,
                  height > p.y ? (height - p.y + p.dy - 1) / p.dy : 0);
  }
  return total;
}

// Inflates a PNG's image data into scratch space, only to count it.
class PngDataCount {
 public:
  PngDataCount() { ready_ = started_ = inflateInit(&stream_) == Z_OK; }
  // The stream keeps its state (some 40 KB) until it is ended, whether it reached its end, met
  // damage or was left half-way.
  ~PngDataCount() {
    if (started_) inflateEnd(&stream_);
  }
  PngDataCount(const PngDataCount&) = delete;
  PngDataCount& operator=(const PngDataCount&) = delete;

  // False once the data inflates to more than `limit` bytes. Damage ends the count quietly:
  // the decoder judges that.
  bool add(const uint8_t* data, uint32_t size, uint64_t limit) {
    stream_.next_in = const_cast<Bytef*>(data);
    stream_.avail_in = size;
    while (ready_ && stream_.avail_in > 0) {
      uint8_t scratch[16384];
      stream_.next_out = scratch;
      stream_.avail_out = sizeof scratch;
      const int status = inflate(&stream_, Z_NO_FLUSH);
      if (stream_.total_out > limit) return false;
      if (status != Z_OK) ready_ = false;  // the end of the stream, or damage
    }
    return true;
  }

 private:
  z_stream stream_{};
  bool started_ = false;
  bool ready_ = false;  // started, and neither at its end nor damaged
};

bool isPngChunk(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// The ancillary chunks that change the decoded pixels; every critical chunk is kept as well,
// so that the decoder refuses the ones it does not know as before.
bool pngChunkDecodes(const uint8_t* type) {
  if (!(type[0] & 0x20)) return true;
  for (const char* name : {"tRNS", "gAMA", "cHRM", "sRGB", "sBIT"}) {
    if (isPngChunk(type, name)) return true;
  }
  return false;
}

// PNG through the library's simplified reader, which reports failures in the image record
// rather than on standard error. Transparent areas read as a white page rather than as
// whatever colour they hide.
Decoded decodePng(const uint8_t* data, size_t size, PixRef& out) {
  // The header chunk comes first, as the format requires: its size is checked before the
  // library reads further.
  if (size < 24 || !isPngChunk(data + 12, "IHDR")) return Decoded::kUndecodable;
  if (!withinPixelLimit(bigEndian32(data + 16), bigEndian32(data + 20))) return Decoded::kTooLarge;
  std::optional<PngForDecoding> png = pngForDecoding(data, size);
  if (!png) return Decoded::kUndecodable;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png->bytes.data(), png->bytes.size())) {
    return Decoded::kUndecodable;
  }
  if (!withinPixelLimit(image.width, image.height)) {
    png_image_free(&image);
    return Decoded::kTooLarge;
  }
  const Pixels pixels =
      (image.format & PNG_FORMAT_FLAG_COLOR) && !png->greyPalette ? Pixels::kRgb : Pixels::kGrey;
  image.format = pixels == Pixels::kGrey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
  // The library writes every byte of the rows: they need no clearing first.
  std::unique_ptr<uint8_t[]> rows(new (std::nothrow) uint8_t[PNG_IMAGE_SIZE(image)]);
  if (!rows) {
    png_image_free(&image);
    return Decoded::kUndecodable;
  }
  const png_color white = {0xff, 0xff, 0xff};
  if (!png_image_finish_read(&image, &white, rows.get(), 0, nullptr)) {
    png_image_free(&image);
    return Decoded::kUndecodable;
  }
  out.reset(pixCreateNoInit(image.width, image.height, pixels == Pixels::kGrey ? 8 : 32));
  if (!out) return Decoded::kUndecodable;
  const size_t stride = PNG_IMAGE_ROW_STRIDE(image);
  for (uint32_t y = 0; y < image.height; ++y) {
    setRow(out.get(), y, rows.get() + y * stride, pixels);
  }
  return Decoded::kImage;
}

// The part of a GIF that its decoder is given: the header and global colour table, the first
// image (descriptor, colour table and data), then the trailer. The image library keeps only
// the first image, but its decoder reads and keeps every block of the file before handing it
// over: millions of one-pixel frames, or of extension sub-blocks, cost it seconds and
// gigabytes. The image's transparent colour, which the library does not read, becomes white,
// as transparent areas of the other formats read. False, with `tooLarge` set where that is
// why, when the blocks do not hold together up to the end of the first image or its size is
// over the limit.
bool gifFirstImage(const uint8_t* data, size_t size, std::vector<uint8_t>& out, bool& tooLarge) {
  auto number = [&](size_t at) { return static_cast<int64_t>(little16(data + at)); };
  auto colourTable = [](uint8_t flags) {
    return (flags & 0x80) ? 3 * (size_t{2} << (flags & 7)) : 0;
  };
  // The data sub-blocks from `at`, up to and including their terminator.
  auto skipSubBlocks = [&](size_t at) -> size_t {
    while (at < size && data[at] != 0) at += size_t{data[at]} + 1;
    return at < size ? at + 1 : 0;
  };
  if (size < 13) return false;
  tooLarge = !withinPixelLimit(number(6), number(8));
  const size_t header = 13 + colourTable(data[10]);
  size_t at = header;
  int transparent = -1;  // the colour index the last graphic control names transparent
  while (!tooLarge && at < size) {
    const uint8_t block = data[at];
    if (block == 0x21) {  // an extension: its label, then sub-blocks
      if (at + 2 > size) return false;
      if (data[at + 1] == 0xF9 && size - at >= 8 && data[at + 2] >= 4) {
        transparent = (data[at + 3] & 1) ? data[at + 6] : -1;
      }
      if (!(at = skipSubBlocks(at + 2))) return false;
    } else if (block == 0x2C) {  // an image: its descriptor, colours, code size, sub-blocks
      if (at + 11 > size) return false;
      tooLarge = !withinPixelLimit(number(at + 5), number(at + 7));
      const size_t start = at;
      const size_t local = colourTable(data[at + 9]);
      at += 10 + local + 1;
      if (tooLarge || at >= size || !(at = skipSubBlocks(at))) return false;
      out.assign(data, data + header);
      const size_t table = local ? out.size() + 10 : 13;
      out.insert(out.end(), data + start, data + at);
      out.push_back(0x3B);  // the trailer
      if (transparent >= 0 && 3 * size_t(transparent) < (local ? local : header - 13)) {
        std::memset(out.data() + table + 3 * transparent, 0xFF, 3);
      }
      return true;
    } else {
      return false;  // the trailer before any image, or no block at all
    }
  }
  return false;
}

int64_t divideUp(int64_t a, int64_t b) { return (a + b - 1) / b; }

// What a JPEG stream will cost its decoder, as its markers declare it, read without decoding:
// the samples its scans pass over (in whole blocks, as the decoder passes over them), and the
// coefficients of the whole frame that a stream of several scans is held in meanwhile.
struct JpegCost {
  int64_t samples = 0;
  uint64_t coefficientBytes = 0;
  int scans = 0;
};

// True for the start-of-frame markers; the four progressive ones set `progressive`.
bool isJpegFrame(uint8_t marker, bool& progressive) {
  if (marker < 0xC0 || marker > 0xCF || marker == 0xC4 || marker == 0xC8 || marker == 0xCC) {
    return false;
  }
  progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
  return true;
}

// Damage ends the reading quietly with what was counted: the decoder judges it.
JpegCost jpegCost(const uint8_t* data, size_t size) {
  struct Component {
    uint8_t id;
    int64_t h, v;  // sampling factors
  };
  JpegCost cost;
  if (size < 4) return cost;
  std::vector<Component> components;
  int64_t width = 0, height = 0, hMax = 1, vMax = 1;
  bool progressive = false;
  // A component's blocks, each row and column rounded up to whole blocks.
  auto blocksWide = [&](const Component& c) { return divideUp(divideUp(width * c.h, hMax), 8); };
  auto blocksHigh = [&](const Component& c) { return divideUp(divideUp(height * c.v, vMax), 8); };
  size_t at = 2;  // past the start of image
  while (size - at >= 4) {
    if (data[at] != 0xFF || data[at + 1] == 0xFF || data[at + 1] == 0) {
      ++at;  // bytes between segments, or fill before a marker
      continue;
    }
    const uint8_t marker = data[at + 1];
    at += 2;
    if (marker == 0xD9) break;                                           // end of image
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    const size_t length = bigEndian16(data + at);
    if (length < 2 || length > size - at) break;
    const uint8_t* body = data + at + 2;
    const size_t bodySize = length - 2;
    at += length;
    if (isJpegFrame(marker, progressive) && bodySize >= 6) {
      height = bigEndian16(body + 1);
      width = bigEndian16(body + 3);
      components.clear();
      hMax = vMax = 1;
      for (size_t i = 6; i + 3 <= bodySize && components.size() < body[5]; i += 3) {
        Component c{body[i], std::clamp<int64_t>(body[i + 1] >> 4, 1, 4),
                    std::clamp<int64_t>(body[i + 1] & 15, 1, 4)};
        hMax = std::max(hMax, c.h);
        vMax = std::max(vMax, c.v);
        components.push_back(c);
      }
    } else if (marker == 0xDA && bodySize >= 1) {
      ++cost.scans;
      std::vector<const Component*> named;
      for (size_t i = 0; i < body[0] && 2 + 2 * i <= bodySize; ++i) {
        for (const Component& c : components) {
          if (c.id == body[1 + 2 * i]) named.push_back(&c);
        }
      }
      int64_t blocks = 0;
      if (named.size() == 1) {
        blocks = blocksWide(*named[0]) * blocksHigh(*named[0]);
      } else {
        for (const Component* c : named) {
          blocks += divideUp(width, 8 * hMax) * divideUp(height, 8 * vMax) * c->h * c->v;
        }
      }
      cost.samples += std::max(blocks * 64, kMinSamplesPerScan);
      if (progressive || named.size() < components.size()) {
        uint64_t bytes = 0;
        for (const Component& c : components) {
          bytes += static_cast<uint64_t>(divideUp(blocksWide(c), c.h) * c.h *
                                         divideUp(blocksHigh(c), c.v) * c.v) *
                   128;
        }
        cost.coefficientBytes = bytes;
      }
      // The entropy-coded data runs to the next marker other than a restart.
      while (size - at >= 2) {
        const auto* mark = static_cast<const uint8_t*>(std::memchr(data + at, 0xFF, size - at - 1));
        if (!mark) {
          at = size;
          break;
        }
        at = mark - data;
        const uint8_t next = data[at + 1];
        if (next != 0 && next != 0xFF && !(next >= 0xD0 && next <= 0xD7)) break;
        at += next == 0xFF ? 1 : 2;
      }
    }
  }
  return cost;
}

// Whether the decoder may start on a JPEG stream of that cost: its declared scans fit the
// budget, with its coefficients within the memory a decoder may hold.
bool jpegWithinBudget(const JpegCost& cost, DecodeBudget& budget) {
  return cost.scans <= kMaxJpegScans && cost.coefficientBytes <= kMaxDecoderMemory &&
         budget.spend(cost.samples);
}

// A TIFF's codecs that the decoder may run: each is bounded by the strip it fills, and JPEG
// strips by the budget of their scans. Others (JBIG, whose library ends the process when an
// allocation fails; the old JPEG scheme; rare codecs whose libraries allocate what the data
// declares) are refused before the TIFF library sees the file.
bool tiffCodecAllowed(uint64_t compression) {
  switch (compression) {
    case 1:      // none
    case 2:      // CCITT modified Huffman
    case 3:      // CCITT G3
    case 4:      // CCITT G4
    case 5:      // LZW
    case 7:      // JPEG
    case 8:      // Deflate
    case 32773:  // PackBits
    case 32946:  // Deflate, the older code
      return true;
    default:
      return false;
  }
}

// A TIFF's first directory, the one that is read, checked before the TIFF library reads it: a
// bounded number of entries, tag data that the file could hold once, an allowed codec, tiles
// whose samples fit the budget, and JPEG strips or tiles whose scans fit it. Classic and big
// TIFF, either byte order. `tiled` tells whether the image is held in tiles.
Decoded checkTiff(const uint8_t* data, size_t size, DecodeBudget& budget, bool& tiled) {
  if (size < 16) return Decoded::kUndecodable;
  const bool little = data[0] == 'I';
  auto number = [&](uint64_t at, int bytes) -> uint64_t {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      const uint64_t byte = data[at + i];
      value |= little ? byte << (8 * i) : byte << (8 * (bytes - 1 - i));
    }
    return value;
  };
  const uint64_t magic = number(2, 2);
  if (magic != 42 && magic != 43) return Decoded::kUndecodable;
  const bool big = magic == 43;
  const int offsetBytes = big ? 8 : 4;
  const uint64_t directory = number(big ? 8 : 4, offsetBytes);
  const uint64_t countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12;
  if (directory > size - countBytes) return Decoded::kUndecodable;
  const uint64_t entries = number(directory, static_cast<int>(countBytes));
  if (entries > kMaxTiffEntries) return Decoded::kUndecodable;
  if (entries * entryBytes > size - directory - countBytes) return Decoded::kUndecodable;

  // An entry's values: in place when they fit, else at the offset it holds.
  struct Entry {
    uint64_t type = 0, count = 0, at = 0;
  };
  auto typeBytes = [](uint64_t type) -> uint64_t {
    constexpr uint8_t kBytes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
    return type < std::size(kBytes) ? kBytes[type] : 0;
  };
  auto value = [&](const Entry& e, uint64_t i) -> std::optional<uint64_t> {
    const uint64_t bytes = typeBytes(e.type);
    if ((bytes != 2 && bytes != 4 && bytes != 8) || i >= e.count) return std::nullopt;
    const uint64_t at = e.at + i * bytes;
    if (at > size || bytes > size - at) return std::nullopt;
    return number(at, static_cast<int>(bytes));
  };
  uint64_t tagData = 0;
  std::optional<uint64_t> compression = 1, width, height, tileWidth, tileHeight, samples = 1,
                          planar = 1, bits = 1;
  Entry offsets, counts;
  for (uint64_t i = 0; i < entries; ++i) {
    const uint64_t at = directory + countBytes + i * entryBytes;
    const uint64_t tag = number(at, 2);
    Entry e{number(at + 2, 2), number(at + 4, offsetBytes), at + 4 + offsetBytes};
    // The library copies the data of every tag it reads, the ones it does not know included.
    if (e.count > size) return Decoded::kUndecodable;
    const uint64_t bytes = e.count * typeBytes(e.type);
    if (bytes > static_cast<uint64_t>(offsetBytes)) {
      tagData += bytes;
      e.at = number(e.at, offsetBytes);
    }
    if (tag == 259) compression = value(e, 0);
    if (tag == 256) width = value(e, 0);
    if (tag == 257) height = value(e, 0);
    if (tag == 258) bits = value(e, 0);
    if (tag == 277) samples = value(e, 0);
    if (tag == 284) planar = value(e, 0);
    if (tag == 322) tileWidth = value(e, 0);
    if (tag == 323) tileHeight = value(e, 0);
    if (tag == 273 || tag == 324) offsets = e;
    if (tag == 279 || tag == 325) counts = e;
  }
  if (tagData > size) return Decoded::kUndecodable;
  if (!compression || !tiffCodecAllowed(*compression)) return Decoded::kUndecodable;
  tiled = tileWidth || tileHeight;
  if (tiled) {
    if (!width || !height || !tileWidth || !tileHeight || !samples || !planar || !bits) {
      return Decoded::kUndecodable;
    }
    if (!withinPixelLimit(*width, *height)) return Decoded::kTooLarge;
    // Every tile is decoded whole, however little of it lies on the image: its samples are
    // spent, as a scan's are, and its buffer is memory the library holds.
    const bool separate = *planar == 2;
    if (*tileWidth == 0 || *tileHeight == 0 || *tileWidth > kMaxImageSide ||
        *tileHeight > kMaxImageSide || *samples == 0 || *samples > 64 || *bits == 0 || *bits > 64) {
      return Decoded::kUndecodable;
    }
    const uint64_t tileSamples = *tileWidth * *tileHeight * (separate ? 1 : *samples);
    if (tileSamples * ((*bits + 7) / 8) > kMaxDecoderMemory) return Decoded::kUndecodable;
    const uint64_t tiles =
        static_cast<uint64_t>(divideUp(*width, *tileWidth) * divideUp(*height, *tileHeight)) *
        (separate ? *samples : 1);
    if (tiles > kMaxDecodedSamples / kMinSamplesPerScan) return Decoded::kUndecodable;
    if (*compression != 7 &&
        !budget.spend(tiles * std::max<uint64_t>(tileSamples, kMinSamplesPerScan))) {
      return Decoded::kUndecodable;
    }
  }
  if (*compression != 7) return Decoded::kImage;
  // Each JPEG strip or tile is a stream of its own, decoded as a whole. They may share their
  // bytes: a stream is read once, and its scans spent for every strip or tile that holds it.
  std::map<std::pair<uint64_t, uint64_t>, JpegCost> streams;
  uint64_t read = 0;
  for (uint64_t i = 0; i < std::min(offsets.count, counts.count); ++i) {
    const std::optional<uint64_t> at = value(offsets, i), length = value(counts, i);
    if (!at || !length || *at >= size) continue;  // the decoder finds that strip damaged
    const uint64_t bytes = std::min(*length, size - *at);
    auto [stream, added] = streams.try_emplace({*at, bytes});
    if (added) {
      // Streams that overlap many times over would cost this reading more than the file.
      read += bytes;
      if (read > 4 * uint64_t{size}) return Decoded::kUndecodable;
      stream->second = jpegCost(data + *at, bytes);
    }
    if (!jpegWithinBudget(stream->second, budget)) return Decoded::kUndecodable;
  }
  return Decoded::kImage;
}

// A TIFF's bytes as the TIFF library reads them, from memory.
struct TiffSource {
  const uint8_t* data;
  toff_t size;
  toff_t at = 0;
};

tmsize_t readTiff(thandle_t handle, void* into, tmsize_t length) {
  auto* source = static_cast<TiffSource*>(handle);
  if (length < 0) return -1;
  const toff_t count = std::min<toff_t>(static_cast<toff_t>(length),
                                        source->size - std::min(source->at, source->size));
  if (count > 0) std::memcpy(into, source->data + source->at, count);
  source->at += count;
  return static_cast<tmsize_t>(count);
}
tmsize_t writeTiff(thandle_t, void*, tmsize_t) { return -1; }
toff_t seekTiff(thandle_t handle, toff_t offset, int whence) {
  auto* source = static_cast<TiffSource*>(handle);
  const toff_t base = whence == SEEK_CUR ? source->at : whence == SEEK_END ? source->size : 0;
  source->at = base + offset;
  return source->at;
}
int closeTiff(thandle_t) { return 0; }
toff_t tiffSize(thandle_t handle) { return static_cast<TiffSource*>(handle)->size; }
int mapTiff(thandle_t handle, void** base, toff_t* size) {
  auto* source = static_cast<TiffSource*>(handle);
  *base = const_cast<uint8_t*>(source->data);
  *size = source->size;
  return 1;
}
void unmapTiff(thandle_t, void*, toff_t) {}
// The library's messages go to the handle's handlers, never to standard error.
int dropTiffMessage(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffOptionsFree {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};
struct TiffClose {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

// A tiled TIFF through the TIFF library's own reader, which reads every layout, sample size and
// colour model it knows into 8-bit RGBA, alpha premultiplied. Its directory has been checked:
// the tiles fit the budget, and no buffer it allocates may pass the memory a decoder may hold.
Decoded decodeTiledTiff(const uint8_t* data, size_t size, PixRef& out) {
  std::unique_ptr<TIFFOpenOptions, TiffOptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) return Decoded::kUndecodable;
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kMaxDecoderMemory));
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), dropTiffMessage, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), dropTiffMessage, nullptr);
  TiffSource source{data, size};
  std::unique_ptr<TIFF, TiffClose> tiff(TIFFClientOpenExt("image", "r", &source, readTiff,
                                                          writeTiff, seekTiff, closeTiff, tiffSize,
                                                          mapTiff, unmapTiff, options.get()));
  if (!tiff) return Decoded::kUndecodable;
  char message[1024];
  TIFFRGBAImage image;
  if (!TIFFRGBAImageOK(tiff.get(), message) ||
      !TIFFRGBAImageBegin(&image, tiff.get(), 0, message)) {
    return Decoded::kUndecodable;
  }
  const uint32_t width = image.width, height = image.height;
  const bool grey = (image.photometric == PHOTOMETRIC_MINISBLACK ||
                     image.photometric == PHOTOMETRIC_MINISWHITE) &&
                    image.samplesperpixel - (image.alpha ? 1 : 0) == 1;
  PixRef pix;
  bool read = false;
  if (withinPixelLimit(width, height)) {
    image.req_orientation = ORIENTATION_TOPLEFT;
    // The library fills the image's own words, one pixel each.
    pix.reset(pixCreateNoInit(width, height, 32));
    read = pix && TIFFRGBAImageGet(&image, pixGetData(pix.get()), width, height);
  }
  TIFFRGBAImageEnd(&image);
  if (!withinPixelLimit(width, height)) return Decoded::kTooLarge;
  if (!read) return Decoded::kUndecodable;
  l_uint32* words = pixGetData(pix.get());
  for (size_t i = 0, n = size_t{width} * height; i < n; ++i) {
    const uint32_t abgr = words[i];
    const uint32_t clear = 255 - TIFFGetA(abgr);  // over white, the colours premultiplied
    auto channel = [&](uint32_t c) { return l_uint32{std::min<uint32_t>(c + clear, 255)}; };
    words[i] = (channel(TIFFGetR(abgr)) << L_RED_SHIFT) |
               (channel(TIFFGetG(abgr)) << L_GREEN_SHIFT) |
               (channel(TIFFGetB(abgr)) << L_BLUE_SHIFT);
  }
  if (grey) pix.reset(pixGetRGBComponent(pix.get(), COLOR_RED));
  out = std::move(pix);
  return out ? Decoded::kImage : Decoded::kUndecodable;
}

// A JPEG 2000 image as its codestream declares it in its size segment, which the decoder goes
// by: the image library's header reader takes the first "ihdr" bytes anywhere in the file,
// which need not be the image header box. The decoder holds every component's samples as
// 32-bit numbers, which the memory a decoder may hold bounds, and costs about 10 KB and 0.1 ms
// for every tile, however small: 4096 tiles cost it no more than the samples.
constexpr uint64_t kJp2BytesPerSample = 4;
constexpr int64_t kMaxJp2Tiles = 4096;

Decoded checkJp2(const uint8_t* data, size_t size) {
  const uint8_t* code = nullptr;
  size_t codeSize = 0;
  if (size >= 4 && std::memcmp(data, "\xFF\x4F\xFF\x51", 4) == 0) {
    code = data;
    codeSize = size;
  }
  for (size_t at = 0; !code && size - at >= 8;) {  // the file's boxes, to the codestream's
    uint64_t length = bigEndian32(data + at);
    size_t header = 8;
    if (length == 1) {
      if (size - at < 16) break;
      length = uint64_t{bigEndian32(data + at + 8)} << 32 | bigEndian32(data + at + 12);
      header = 16;
    } else if (length == 0) {
      length = size - at;  // the last box runs to the end
    }
    if (length < header || length > size - at) break;
    if (std::memcmp(data + at + 4, "jp2c", 4) == 0) {
      code = data + at + header;
      codeSize = length - header;
    }
    at += length;
  }
  if (!code || codeSize < 42 || std::memcmp(code, "\xFF\x4F\xFF\x51", 4) != 0) {
    return Decoded::kUndecodable;
  }
  const int64_t right = bigEndian32(code + 8), bottom = bigEndian32(code + 12);
  const int64_t left = bigEndian32(code + 16), top = bigEndian32(code + 20);
  const int64_t tileWidth = bigEndian32(code + 24), tileHeight = bigEndian32(code + 28);
  const int64_t tileLeft = bigEndian32(code + 32), tileTop = bigEndian32(code + 36);
  const uint32_t components = bigEndian16(code + 40);
  if (left >= right || top >= bottom) return Decoded::kUndecodable;
  if (!withinPixelLimit(right - left, bottom - top)) return Decoded::kTooLarge;
  // The image library reads one to four components.
  if (components < 1 || components > 4 || codeSize < 42 + 3 * size_t{components}) {
    return Decoded::kUndecodable;
  }
  if (tileWidth == 0 || tileHeight == 0 || tileLeft > left || tileTop > top) {
    return Decoded::kUndecodable;
  }
  if (divideUp(right - tileLeft, tileWidth) * divideUp(bottom - tileTop, tileHeight) >
      kMaxJp2Tiles) {
    return Decoded::kUndecodable;
  }
  uint64_t samples = 0;
  for (uint32_t c = 0; c < components; ++c) {
    const int64_t dx = code[42 + 3 * c + 1], dy = code[42 + 3 * c + 2];
    if (dx == 0 || dy == 0) return Decoded::kUndecodable;
    samples +=
        (divideUp(right, dx) - divideUp(left, dx)) * (divideUp(bottom, dy) - divideUp(top, dy));
  }
  return samples * kJp2BytesPerSample <= kMaxDecoderMemory ? Decoded::kImage
                                                           : Decoded::kUndecodable;
}

// Other formats through the image library, once its header reading has told the size, and
// once the formats whose decoders cannot be bounded from outside are checked.
Decoded decodeOther(const uint8_t* data, size_t size, DecodeBudget& budget, PixRef& out) {
  uint8_t head[16] = {};
  std::memcpy(head, data, std::min(size, sizeof head));
  l_int32 kind = IFF_UNKNOWN;
  findFileFormatBuffer(head, &kind);
  if (kind == IFF_TIFF) {
    bool tiled = false;
    if (Decoded checked = checkTiff(data, size, budget, tiled); checked != Decoded::kImage) {
      return checked;
    }
    // The image library reads strips only.
    if (tiled) return decodeTiledTiff(data, size, out);
  } else if (kind == IFF_JP2) {
    if (Decoded checked = checkJp2(data, size); checked != Decoded::kImage) return checked;
  }
  l_int32 format = 0, width = 0, height = 0, bps = 0, spp = 0, colormapped = 0;
  if (pixReadHeaderMem(data, size, &format, &width, &height, &bps, &spp, &colormapped) != 0) {
    return Decoded::kUndecodable;
  }
  if (!withinPixelLimit(width, height)) return Decoded::kTooLarge;
  PixRef pix(pixReadMem(data, size));
  if (!pix) return Decoded::kUndecodable;
  if (pixGetColormap(pix.get())) {
    pix.reset(pixRemoveColormap(pix.get(), REMOVE_CMAP_BASED_ON_SRC));
  } else if (pixGetDepth(pix.get()) == 16) {
    pix.reset(pixConvert16To8(pix.get(), L_MS_BYTE));
  } else if (pixGetDepth(pix.get()) == 2 || pixGetDepth(pix.get()) == 4) {
    pix.reset(pixConvertTo8(pix.get(), 0));
  }
  if (pix && pixGetDepth(pix.get()) == 32 && pixGetSpp(pix.get()) == 4) {
    pix.reset(pixAlphaBlendUniform(pix.get(), 0xffffff00));
  }
  out = std::move(pix);
  return out ? Decoded::kImage : Decoded::kUndecodable;
}

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf escape;
};

[[noreturn]] void leaveJpeg(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->escape, 1);
}
void dropJpegMessage(j_common_ptr) {}

// The decoder's work so far, against the budget of the whole decoding.
struct JpegWork {
  DecodeBudget* budget;
  int scan = 0;
};

// Called as the decoder reads on: each scan, as it starts, spends the samples it passes over,
// and a scan beyond the budget (or beyond the scan limit) ends the decoding as damage does.
void limitJpegWork(j_common_ptr common) {
  auto* info = reinterpret_cast<j_decompress_ptr>(common);
  auto* work = static_cast<JpegWork*>(info->client_data);
  if (info->input_scan_number == work->scan) return;
  work->scan = info->input_scan_number;
  const int64_t blocks = int64_t{info->MCUs_per_row} * info->MCU_rows_in_scan * info->blocks_in_MCU;
  if (work->scan > kMaxJpegScans ||
      !work->budget->spend(std::max(blocks * 64, kMinSamplesPerScan))) {
    common->err->error_exit(common);
  }
}

// CMYK rows to RGB rows, in place. Adobe's files hold the inks inverted (255 for none).
void cmykToRgb(uint8_t* row, uint32_t width, bool inverted) {
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t* in = row + 4 * x;
    unsigned ink[4];
    for (int i = 0; i < 4; ++i) ink[i] = inverted ? in[i] : 255 - in[i];
    for (int i = 0; i < 3; ++i) row[3 * x + i] = static_cast<uint8_t>(ink[i] * ink[3] / 255);
  }
}

// JPEG with the library's messages dropped: a damaged file's warnings would otherwise reach
// standard error. No object with a destructor lives between setjmp and a jump back to it.
Decoded decodeJpeg(const uint8_t* data, size_t size, DecodeBudget& budget, PixRef& out) {
  // Refused before anything is allocated when its markers already declare too much; the
  // decoder then counts what it really does.
  DecodeBudget declared = budget;
  if (!jpegWithinBudget(jpegCost(data, size), declared)) return Decoded::kUndecodable;
  jpeg_decompress_struct info;
  JpegErrors errors;
  JpegWork work{&budget};
  jpeg_progress_mgr progress{};
  progress.progress_monitor = limitJpegWork;
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = leaveJpeg;
  errors.manager.output_message = dropJpegMessage;
  // Set between setjmp and a jump back, read after it.
  PIX* volatile pix = nullptr;
  uint8_t* volatile row = nullptr;
  volatile Decoded result = Decoded::kUndecodable;
  if (setjmp(errors.escape) == 0) {
    jpeg_create_decompress(&info);
    info.client_data = &work;
    info.progress = &progress;
    // A frame's coefficients beyond this end the decoding: the library has no backing store.
    info.mem->max_memory_to_use = static_cast<long>(kMaxDecoderMemory);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    if (!withinPixelLimit(info.image_width, info.image_height)) {
      result = Decoded::kTooLarge;
    } else {
      const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
      const Pixels pixels = info.jpeg_color_space == JCS_GRAYSCALE ? Pixels::kGrey : Pixels::kRgb;
      info.out_color_space = pixels == Pixels::kGrey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
      jpeg_start_decompress(&info);
      pix =
          pixCreateNoInit(info.output_width, info.output_height, pixels == Pixels::kGrey ? 8 : 32);
      row = static_cast<uint8_t*>(
          std::malloc(static_cast<size_t>(info.output_width) * info.output_components));
      if (pix && row) {
        while (info.output_scanline < info.output_height) {
          const JDIMENSION y = info.output_scanline;
          JSAMPROW rows = row;
          if (jpeg_read_scanlines(&info, &rows, 1) != 1) break;
          if (cmyk) cmykToRgb(row, info.output_width, info.saw_Adobe_marker);
          setRow(pix, y, row, pixels);
        }
        if (info.output_scanline == info.output_height) {
          jpeg_finish_decompress(&info);
          result = Decoded::kImage;
        }
      }
    }
  }
  std::free(row);
  jpeg_destroy_decompress(&info);
  PIX* decoded = pix;
  if (result == Decoded::kImage) {
    out.reset(decoded);
  } else {
    pixDestroy(&decoded);
  }
  return result;
}

}  // namespace

namespace {

Decoded decodeWithin(const uint8_t* data, size_t size, DecodeBudget& budget, PixRef& out) {
  // The format test reads a fixed number of leading bytes.
  uint8_t head[16] = {};
  std::memcpy(head, data, std::min(size, sizeof head));
  l_int32 format = IFF_UNKNOWN;
  findFileFormatBuffer(head, &format);
  if (format == IFF_PNG) return decodePng(data, size, out);
  if (format == IFF_JFIF_JPEG) return decodeJpeg(data, size, budget, out);
  if (format == IFF_BMP) return decodeBmp(data, size, out);
  if (isHeif(data, size)) return decodeHeif(data, size, budget, out);
  if (format == IFF_GIF) {
    std::vector<uint8_t> first;
    bool tooLarge = false;
    if (!gifFirstImage(data, size, first, tooLarge)) {
      return tooLarge ? Decoded::kTooLarge : Decoded::kUndecodable;
    }
    return decodeOther(first.data(), first.size(), budget, out);
  }
  return decodeOther(data, size, budget, out);
}

}  // namespace

Decoded decode(const uint8_t* data, size_t size, PixRef& out) {
  DecodeBudget budget;
  const Decoded result = decodeWithin(data, size, budget, out);
  // The header is only what the file claims: the image the decoder made is checked as well.
  if (result == Decoded::kImage &&
      !withinPixelLimit(pixGetWidth(out.get()), pixGetHeight(out.get()))) {
    out.reset();
    return Decoded::kTooLarge;
  }
  return result;
}

std::optional<PngForDecoding> pngForDecoding(const uint8_t* data, size_t size) {
  PngForDecoding png;
  size_t at = std::min<size_t>(size, 8);
  png.bytes.assign(data, data + at);
  // The image data is counted against the size in the header chunk, which comes first: a
  // file whose first chunk is another one is refused, as the format requires.
  if (size < 8 + 12 + 13 || !isPngChunk(data + 12, "IHDR")) return std::nullopt;
  std::optional<uint64_t> dataLimit;
  bool indexed = false;  // the pixels are palette indices
  PngDataCount count;
  while (size - at >= 12) {
    const uint32_t length = bigEndian32(data + at);
    const uint8_t* type = data + at + 4;
    if (length > size - at - 12) break;  // running past the end: the decoder sees the damage
    const uint8_t* body = type + 4;
    if (isPngChunk(type, "IHDR") && at == 8 && length >= 13) {
      dataLimit =
          pngRowBytes(bigEndian32(body), bigEndian32(body + 4), body[8], body[9], body[12] != 0) +
          kPngDataMargin;
      indexed = body[9] == 3;
    } else if (isPngChunk(type, "PLTE") && indexed) {
      // A colour image may carry a suggested palette too; only an indexed image's is its
      // colours.
      png.greyPalette = length % 3 == 0;
      for (uint32_t i = 0; i + 2 < length; i += 3) {
        png.greyPalette &= body[i] == body[i + 1] && body[i] == body[i + 2];
      }
    } else if (isPngChunk(type, "IDAT") && dataLimit && !count.add(body, length, *dataLimit)) {
      return std::nullopt;
    }
    if (pngChunkDecodes(type)) png.bytes.insert(png.bytes.end(), data + at, body + length + 4);
    at += size_t{length} + 12;
    if (isPngChunk(type, "IEND")) return png;
  }
  png.bytes.insert(png.bytes.end(), data + at, data + size);
  return png;
}

int decodedBitsPerPixel(const uint8_t* data, size_t size) {
  PixRef pix;
  return decode(data, size, pix) == Decoded::kImage ? pixGetDepth(pix.get()) : 0;
}

}  // namespace vumo::platform::tesseract_recognizer
