#include "image_decode.h"

#include <jpeglib.h>
#include <leptonica/allheaders.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace vumo::platform::tesseract_recognizer {

void PixRelease::operator()(PIX* pix) const { pixDestroy(&pix); }

namespace {

bool withinPixelLimit(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= kMaxDecodedPixels;
}

// A grey source stays 8-bit: the engine reads that as it is, where it would fold three equal
// channels back into one, at a cost, and threshold them one by one.
enum class Pixels { kGrey, kRgb };

// One row of packed bytes, one (grey) or three (RGB) a pixel, into the image.
void setRow(PIX* pix, uint32_t y, const uint8_t* in, Pixels pixels) {
  l_uint32* line = pixGetData(pix) + static_cast<size_t>(y) * pixGetWpl(pix);
  const uint32_t width = pixGetWidth(pix);
  if (pixels == Pixels::kGrey) {
    for (uint32_t x = 0; x < width; ++x) SET_DATA_BYTE(line, x, in[x]);
  } else {
    for (uint32_t x = 0; x < width; ++x, in += 3) composeRGBPixel(in[0], in[1], in[2], line + x);
  }
}

uint32_t bigEndian32(const uint8_t* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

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
  PngDataCount() { ready_ = inflateInit(&stream_) == Z_OK; }
  ~PngDataCount() {
    if (ready_) inflateEnd(&stream_);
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
  bool ready_ = false;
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
  // The header chunk comes first: its size is checked before the library reads further.
  if (size < 24) return Decoded::kUndecodable;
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
  std::vector<uint8_t> rows(PNG_IMAGE_SIZE(image));
  const png_color white = {0xff, 0xff, 0xff};
  if (!png_image_finish_read(&image, &white, rows.data(), 0, nullptr)) {
    png_image_free(&image);
    return Decoded::kUndecodable;
  }
  out.reset(pixCreate(image.width, image.height, pixels == Pixels::kGrey ? 8 : 32));
  if (!out) return Decoded::kUndecodable;
  const size_t stride = PNG_IMAGE_ROW_STRIDE(image);
  for (uint32_t y = 0; y < image.height; ++y) {
    setRow(out.get(), y, rows.data() + y * stride, pixels);
  }
  return Decoded::kImage;
}

// The part of a GIF that its decoder is given: the header and global colour table, the first
// image (descriptor, colour table and data), then the trailer. The image library keeps only
// the first image, but its decoder reads and keeps every block of the file before handing it
// over: millions of one-pixel frames, or of extension sub-blocks, cost it seconds and
// gigabytes. False, with `tooLarge` set where that is why, when the blocks do not hold together
// up to the end of the first image or its size is over the limit.
bool gifFirstImage(const uint8_t* data, size_t size, std::vector<uint8_t>& out, bool& tooLarge) {
  auto little16 = [&](size_t at) { return static_cast<int64_t>(data[at] | (data[at + 1] << 8)); };
  auto colourTable = [](uint8_t flags) {
    return (flags & 0x80) ? 3 * (size_t{2} << (flags & 7)) : 0;
  };
  // The data sub-blocks from `at`, up to and including their terminator.
  auto skipSubBlocks = [&](size_t at) -> size_t {
    while (at < size && data[at] != 0) at += size_t{data[at]} + 1;
    return at < size ? at + 1 : 0;
  };
  if (size < 13) return false;
  tooLarge = !withinPixelLimit(little16(6), little16(8));
  const size_t header = 13 + colourTable(data[10]);
  size_t at = header;
  while (!tooLarge && at < size) {
    const uint8_t block = data[at];
    if (block == 0x21) {  // an extension: its label, then sub-blocks
      if (at + 2 > size || !(at = skipSubBlocks(at + 2))) return false;
    } else if (block == 0x2C) {  // an image: its descriptor, colours, code size, sub-blocks
      if (at + 11 > size) return false;
      tooLarge = !withinPixelLimit(little16(at + 5), little16(at + 7));
      const size_t start = at;
      at += 10 + colourTable(data[at + 9]) + 1;
      if (tooLarge || at >= size || !(at = skipSubBlocks(at))) return false;
      out.assign(data, data + header);
      out.insert(out.end(), data + start, data + at);
      out.push_back(0x3B);  // the trailer
      return true;
    } else {
      return false;  // the trailer before any image, or no block at all
    }
  }
  return false;
}

// Other formats through the image library, once its header reading has told the size.
Decoded decodeOther(const uint8_t* data, size_t size, PixRef& out) {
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

// Called as the decoder reads on: a scan beyond the limit ends the decoding as damage does.
void limitJpegScans(j_common_ptr common) {
  if (reinterpret_cast<j_decompress_ptr>(common)->input_scan_number > kMaxJpegScans) {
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
Decoded decodeJpeg(const uint8_t* data, size_t size, PixRef& out) {
  jpeg_decompress_struct info;
  JpegErrors errors;
  jpeg_progress_mgr progress{};
  progress.progress_monitor = limitJpegScans;
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = leaveJpeg;
  errors.manager.output_message = dropJpegMessage;
  // Set between setjmp and a jump back, read after it.
  PIX* volatile pix = nullptr;
  uint8_t* volatile row = nullptr;
  volatile Decoded result = Decoded::kUndecodable;
  if (setjmp(errors.escape) == 0) {
    jpeg_create_decompress(&info);
    info.progress = &progress;
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    if (!withinPixelLimit(info.image_width, info.image_height)) {
      result = Decoded::kTooLarge;
    } else {
      const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
      const Pixels pixels = info.jpeg_color_space == JCS_GRAYSCALE ? Pixels::kGrey : Pixels::kRgb;
      info.out_color_space = pixels == Pixels::kGrey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
      jpeg_start_decompress(&info);
      pix = pixCreate(info.output_width, info.output_height, pixels == Pixels::kGrey ? 8 : 32);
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

// The image's size is checked against the limit from its header, before anything is
// allocated for its pixels.
Decoded decode(const uint8_t* data, size_t size, PixRef& out) {
  // The format test reads a fixed number of leading bytes.
  uint8_t head[16] = {};
  std::memcpy(head, data, std::min(size, sizeof head));
  l_int32 format = IFF_UNKNOWN;
  findFileFormatBuffer(head, &format);
  if (format == IFF_PNG) return decodePng(data, size, out);
  if (format == IFF_JFIF_JPEG) return decodeJpeg(data, size, out);
  if (format == IFF_GIF) {
    std::vector<uint8_t> first;
    bool tooLarge = false;
    if (!gifFirstImage(data, size, first, tooLarge)) {
      return tooLarge ? Decoded::kTooLarge : Decoded::kUndecodable;
    }
    return decodeOther(first.data(), first.size(), out);
  }
  return decodeOther(data, size, out);
}

std::optional<PngForDecoding> pngForDecoding(const uint8_t* data, size_t size) {
  PngForDecoding png;
  size_t at = std::min<size_t>(size, 8);
  png.bytes.assign(data, data + at);
  std::optional<uint64_t> dataLimit;  // known from the header chunk, which comes first
  bool indexed = false;               // the pixels are palette indices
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
