// The recognizer's image decoders: every format within one budget of pixels, work and memory,
// and no image that ends the process.
#include "../posix/image_decode.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "../../testing/heap_in_use.h"
#include "crafted_images.h"

namespace vumo::platform {
namespace {

namespace ocr = tesseract_recognizer;
using crafted::Bytes;
using crafted::Coding;
using ocr::Decoded;

Bytes fixture(const std::string& name) {
  const char* root = std::getenv("VUMO_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/native/vumo-ocr/test/fixtures/" + name,
                   std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Decoded decodeOf(const Bytes& image, ocr::PixRef* out = nullptr) {
  ocr::PixRef pix;
  const Decoded result = ocr::decode(image.data(), image.size(), pix);
  if (out) *out = std::move(pix);
  return result;
}

void putPngChunk(Bytes& out, const char* type, const Bytes& data) {
  crafted::putBigEndian32(out, static_cast<uint32_t>(data.size()));
  const size_t chunk = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  crafted::putBigEndian32(out, crc32(0, out.data() + chunk, static_cast<uInt>(out.size() - chunk)));
}

// A grey PNG of white rows whose image data runs `extra` zero bytes past them, with a text
// chunk before its header chunk.
Bytes pngWithTextFirst(uint32_t width, uint32_t height, size_t extra) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Where the header chunk's size would be, a size within the limit.
  putPngChunk(out, "tEXt", {0, 0, 0, 64, 0, 0, 0, 32});
  Bytes header;
  crafted::putBigEndian32(header, width);
  crafted::putBigEndian32(header, height);
  header.insert(header.end(), {8, 0, 0, 0, 0});
  putPngChunk(out, "IHDR", header);
  Bytes rows;
  for (uint32_t y = 0; y < height; ++y) {
    rows.push_back(0);
    rows.insert(rows.end(), width, 0xFF);
  }
  rows.resize(rows.size() + extra);
  Bytes packed(compressBound(static_cast<uLong>(rows.size())));
  uLongf size = static_cast<uLongf>(packed.size());
  compress2(packed.data(), &size, rows.data(), static_cast<uLong>(rows.size()), 9);
  packed.resize(size);
  putPngChunk(out, "IDAT", packed);
  putPngChunk(out, "IEND", {});
  return out;
}

// The configuration and coded data of the HEIC fixture's one picture, as heif-enc wrote them.
struct CodedPicture {
  Bytes configuration, data;
};
CodedPicture heicPicture() {
  const Bytes file = fixture("printed-text.heic");
  const Bytes meta = crafted::isoChild(file, "meta");
  const Bytes ipco = crafted::isoChild(crafted::isoChild(meta, "iprp", 4), "ipco");
  // Its item locations: one item in one extent, base, offset and length of 4 bytes each.
  const Bytes iloc = crafted::isoChild(meta, "iloc", 4);
  auto at = [&](size_t i) {
    return (size_t{iloc[i]} << 24) | (iloc[i + 1] << 16) | (iloc[i + 2] << 8) | iloc[i + 3];
  };
  EXPECT_GE(iloc.size(), 26u);
  const size_t start = at(12) + at(18), length = at(22);
  EXPECT_LE(start + length, file.size());
  return {crafted::isoBox("hvcC", crafted::isoChild(ipco, "hvcC")),
          Bytes(file.begin() + start, file.begin() + start + length)};
}

// A HEIC grid of `rows` x `columns` references to one picture of 720 x 190.
Bytes heicGridOfOnePicture(uint32_t rows, uint32_t columns, uint32_t width, uint32_t height) {
  const CodedPicture picture = heicPicture();
  crafted::HeifReference tiles{"dimg", 1, std::vector<uint16_t>(rows * columns, 2)};
  return crafted::heifOf(
      {{1,
        "grid",
        crafted::heifGrid(rows, columns, width, height),
        {crafted::heifSpatialExtent(width, height)}},
       {2, "hvc1", picture.data, {picture.configuration, crafted::heifSpatialExtent(720, 190)}}},
      {tiles});
}

// A HEIC or AVIF of one item whose stream is `data`, under a spatial extent of 64 x 64.
Bytes heifClaiming(const char* type, Bytes configuration, Bytes data) {
  return crafted::heifOf(
      {{1, type, std::move(data), {std::move(configuration), crafted::heifSpatialExtent(64, 64)}}},
      {}, std::strcmp(type, "av01") == 0 ? "avif" : "heic");
}

// An image, and what decoding it comes to.
struct Case {
  const char* what;
  Bytes image;
  Decoded outcome;
};

// Each image costs its decoder far more than its size suggests, or makes a decoding library
// end the process. It is decoded in a child process, whose exit code is the outcome: the
// image is refused, as an undecodable or oversized one is, and the process lives on.
TEST(ImageDecoding, CraftedImagesAreRefusedWithinTheBudget) {
  const Case cases[] = {
      {"TIFF, a JBIG strip claiming 2^31 x 2^31", crafted::tiffJbig(1u << 31, 1u << 31),
       Decoded::kUndecodable},
      {"TIFF, a JBIG strip claiming 1048576 x 32768", crafted::tiffJbig(1u << 20, 1u << 15),
       Decoded::kUndecodable},
      {"TIFF, 4000 tags sharing one 1 MB blob", crafted::tiffTagsSharingABlob(4000, 1 << 20),
       Decoded::kUndecodable},
      {"TIFF, 64 tags sharing one 64 KB blob", crafted::tiffTagsSharingABlob(64, 1 << 16),
       Decoded::kUndecodable},
      {"TIFF, 1000 tags of no data", crafted::tiffTagsSharingABlob(1000, 4), Decoded::kUndecodable},
      {"TIFF, 1220 one-row JPEG strips of 99 scans", crafted::tiffOfJpegStrips(6324, 1220, 99),
       Decoded::kUndecodable},
      {"TIFF, 1220 one-row RGB arithmetic JPEG strips of 99 scans",
       crafted::tiffOfJpegStrips(32767, 1220, 99, Coding::kArithmetic, 3), Decoded::kUndecodable},
      {"TIFF, 32767 one-pixel JPEG strips of 99 scans", crafted::tiffOfJpegStrips(1, 32767, 99),
       Decoded::kUndecodable},
      {"JPEG 2000, a first ihdr of 64 x 64 before a codestream of 8000 x 5001",
       crafted::jp2Claiming(64, 64, 8000, 5001), Decoded::kTooLarge},
      {"JPEG 2000, a first ihdr of 64 x 64 before a codestream of 32767 x 32767",
       crafted::jp2Claiming(64, 64, 32767, 32767), Decoded::kTooLarge},
      {"JPEG 2000, 6000 x 6000 RGB in one tile of no data",
       crafted::jp2Claiming(64, 64, 6000, 6000, 3), Decoded::kUndecodable},
      {"JPEG 2000, 4000 x 4000 in 62500 tiles", crafted::jp2Claiming(64, 64, 4000, 4000, 1, 16),
       Decoded::kUndecodable},
      {"arithmetic progressive JPEG 6324 x 6324, 4 components, 99 DC scans",
       crafted::jpegWithEmptyScans(6324, 6324, 4, 99, Coding::kArithmetic, true),
       Decoded::kUndecodable},
      {"PNG, a text chunk before the header, then 64 MiB of zeros",
       pngWithTextFirst(64, 32, size_t{64} << 20), Decoded::kUndecodable},
      {"PNG, a text chunk before the header", pngWithTextFirst(64, 32, 0), Decoded::kUndecodable},
      {"HEIC, a grid of 255 x 255 references to one picture",
       heicGridOfOnePicture(255, 255, 1440, 380), Decoded::kUndecodable},
      {"HEIC, a grid's canvas of 40000 x 100", heicGridOfOnePicture(1, 1, 40000, 100),
       Decoded::kTooLarge},
      {"HEIC, a parameter set of 65535 x 65535 under a spatial extent of 64 x 64",
       heifClaiming("hvc1", crafted::hevcConfiguration(65535, 65535), crafted::hevcPictures(1)),
       Decoded::kTooLarge},
      {"HEIC, 1000 pictures of 4096 x 4096",
       heifClaiming("hvc1", crafted::hevcConfiguration(4096, 4096), crafted::hevcPictures(1000)),
       Decoded::kUndecodable},
      {"AVIF, a sequence header of 65536 x 65536 under a spatial extent of 64 x 64",
       heifClaiming("av01", crafted::av1Configuration(), crafted::av1Frames(65536, 65536, 1)),
       Decoded::kTooLarge},
      {"AVIF, 100 frames of 4096 x 4096",
       heifClaiming("av01", crafted::av1Configuration(), crafted::av1Frames(4096, 4096, 100)),
       Decoded::kUndecodable},
      {"tiled TIFF, 1 x 1 in a tile of 32752 x 32752", crafted::tiffOfTiles(1, 1, 32752, 32752),
       Decoded::kUndecodable},
      {"tiled TIFF, 8000 x 5000 in 16 x 16 tiles of 64 planes",
       crafted::tiffOfTiles(8000, 5000, 16, 16, 64, true), Decoded::kUndecodable},
      {"BMP, an 8-bit run past the end of its row", crafted::bmpRunLength(4, 4, {5, 1, 0, 1}),
       Decoded::kUndecodable},
      {"BMP, an 8-bit run below the last row",
       crafted::bmpRunLength(4, 2, {0, 2, 0, 2, 1, 1, 0, 1}), Decoded::kUndecodable},
      {"BMP, 8-bit runs claiming 20000 x 20000", crafted::bmpRunLength(20000, 20000, {0, 1}),
       Decoded::kTooLarge},
  };
  for (const Case& c : cases) {
    ASSERT_LT(c.image.size(), size_t{2} << 20) << c.what;
    EXPECT_EXIT(std::_Exit(static_cast<int>(decodeOf(c.image))),
                ::testing::ExitedWithCode(static_cast<int>(c.outcome)), "")
        << c.what;
  }
}

// Bytes that end where an unreadable page begins: a decoder that reads past them ends the
// process.
class BeforeUnreadablePage {
 public:
  explicit BeforeUnreadablePage(const Bytes& bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    length_ = (bytes.size() + page - 1) / page * page + page;
    void* map = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
    map_ = static_cast<uint8_t*>(map);
    if (mprotect(map_ + length_ - page, page, PROT_NONE) != 0) {
      const int error = errno;
      munmap(map_, length_);
      throw std::system_error(error, std::generic_category(), "mprotect");
    }
    data_ = map_ + length_ - page - bytes.size();
    std::memcpy(data_, bytes.data(), bytes.size());
    size_ = bytes.size();
  }
  ~BeforeUnreadablePage() { munmap(map_, length_); }
  BeforeUnreadablePage(const BeforeUnreadablePage&) = delete;
  BeforeUnreadablePage& operator=(const BeforeUnreadablePage&) = delete;

  Decoded decode() const {
    ocr::PixRef pix;
    return ocr::decode(data_, size_, pix);
  }

 private:
  uint8_t* map_ = nullptr;
  size_t length_ = 0;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// A run-length stream read to its last byte: one cut short after a literal run, whose padding
// byte is missing, is refused without a read past the file, and one whose end of image is its
// last byte reads.
TEST(ImageDecoding, RunLengthStreamsAreReadWithinTheirBytes) {
  const Case cases[] = {
      {"8-bit, three indices, no padding", crafted::bmpRunLength(4, 1, {0, 3, 0, 1, 0}),
       Decoded::kUndecodable},
      {"4-bit, five indices, no padding",
       crafted::bmpRunLength(8, 1, {0, 5, 0x01, 0x10, 0x10}, true), Decoded::kUndecodable},
      {"8-bit, a move without its offsets", crafted::bmpRunLength(4, 1, {0, 2}),
       Decoded::kUndecodable},
      {"8-bit, a run without its index", crafted::bmpRunLength(4, 1, {0, 3, 0, 1, 0, 0, 4}),
       Decoded::kUndecodable},
      {"8-bit, three indices, padding, end of image",
       crafted::bmpRunLength(4, 1, {0, 3, 0, 1, 0, 0, 0, 1}), Decoded::kImage},
      {"4-bit, five indices, padding, end of image",
       crafted::bmpRunLength(8, 1, {0, 5, 0x01, 0x10, 0x10, 0, 0, 1}, true), Decoded::kImage},
  };
  for (const Case& c : cases) {
    const BeforeUnreadablePage image(c.image);
    EXPECT_EXIT(std::_Exit(static_cast<int>(image.decode())),
                ::testing::ExitedWithCode(static_cast<int>(c.outcome)), "")
        << c.what;
  }
}

// Room in the address space for what decoding a small image takes, and none for a thread's
// stack: a decoder that waits for a thread of its own waits for ever.
void leaveNoRoomForAThread() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line) && line.rfind("VmSize:", 0) != 0) {
  }
  const rlim_t used = std::stoull(line.substr(7)) * 1024;
  const rlimit limit{used + (6 << 20), used + (6 << 20)};
  setrlimit(RLIMIT_AS, &limit);
}

// The HEIF and AVIF codecs decode on the calling thread, and read with no thread to spare.
TEST(ImageDecoding, HeifCodecsNeedNoThreadOfTheirOwn) {
  for (const char* name : {"printed-text.heic", "printed-text-grid.heic", "printed-text-alpha.heic",
                           "printed-text.avif"}) {
    const Bytes image = fixture(name);
    EXPECT_EXIT(
        {
          alarm(30);
          leaveNoRoomForAThread();
          try {
            std::thread([] {}).join();
            std::_Exit(100);  // the limit left room for a thread after all
          } catch (const std::system_error&) {
          }
          std::_Exit(static_cast<int>(decodeOf(image)));
        },
        ::testing::ExitedWithCode(static_cast<int>(Decoded::kImage)), "")
        << name;
  }
}

// Work is counted in samples passed over: as many scans as encoders write, on the largest
// frame the pixel limit admits, still read.
TEST(ImageDecoding, ScansOfTheLargestFrameReadUpToTheBudget) {
  // 6320 is a whole number of blocks: each scan of one component passes over 6320 x 6320
  // samples, 32 of them fill the budget.
  const Case cases[] = {
      {"6320 x 6320, 4 components, 32 scans of one", crafted::jpegWithEmptyScans(6320, 6320, 4, 32),
       Decoded::kImage},
      {"6320 x 6320, 4 components, 33 scans of one", crafted::jpegWithEmptyScans(6320, 6320, 4, 33),
       Decoded::kUndecodable},
      {"6320 x 6320, 4 components, 9 arithmetic scans of all",
       crafted::jpegWithEmptyScans(6320, 6320, 4, 9, Coding::kArithmetic, true),
       Decoded::kUndecodable},
      {"TIFF of 64 one-row JPEG strips of 99 scans, sharing their bytes",
       crafted::tiffOfJpegStrips(640, 64, 99), Decoded::kImage},
      {"HEIC, a grid of 2 x 2 references to one picture", heicGridOfOnePicture(2, 2, 1440, 380),
       Decoded::kImage},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeOf(c.image), c.outcome) << c.what;
}

struct PixFree {
  void operator()(PIX* pix) const { pixDestroy(&pix); }
};
using Pix = std::unique_ptr<PIX, PixFree>;

Bytes written(PIX* pix, l_int32 format) {
  l_uint8* data = nullptr;
  size_t size = 0;
  EXPECT_EQ(pixWriteMem(&data, &size, pix, format), 0) << format;
  Bytes out(data, data + size);
  lept_free(data);
  return out;
}

struct Ordinary {
  const char* what;
  Bytes image;
};

// An image of each format and codec a desktop's decoder reads in ordinary use, all of one page.
std::vector<Ordinary> ordinaryImages(PIX* colour) {
  Pix grey(pixConvertRGBToLuminance(colour));
  Pix binary(pixConvertTo1(grey.get(), 128));
  return {
      {"PNG", fixture("printed-text.png")},
      {"PNG, grey", written(grey.get(), IFF_PNG)},
      {"JPEG", fixture("printed-text.jpg")},
      {"TIFF", written(colour, IFF_TIFF)},
      {"TIFF, LZW", written(colour, IFF_TIFF_LZW)},
      {"TIFF, Deflate", written(grey.get(), IFF_TIFF_ZIP)},
      {"TIFF, JPEG", written(colour, IFF_TIFF_JPEG)},
      {"TIFF, PackBits", written(binary.get(), IFF_TIFF_PACKBITS)},
      {"TIFF, CCITT G3", written(binary.get(), IFF_TIFF_G3)},
      {"TIFF, CCITT G4", written(binary.get(), IFF_TIFF_G4)},
      {"JPEG 2000", written(colour, IFF_JP2)},
      {"JPEG 2000, grey", written(grey.get(), IFF_JP2)},
      {"WebP", written(colour, IFF_WEBP)},
      {"BMP", fixture("printed-text.bmp")},
      {"BMP, 8-bit runs", fixture("printed-text-rle8.bmp")},
      {"BMP, 4-bit runs", fixture("printed-text-rle4.bmp")},
      {"BMP, 16-bit 5-6-5 masks", fixture("printed-text-565.bmp")},
      {"BMP, 32-bit masks with alpha", fixture("printed-text-alpha-v5.bmp")},
      {"BMP, 32-bit with alpha", fixture("printed-text-alpha.bmp")},
      {"GIF", fixture("printed-text.gif")},
      {"GIF, transparent", fixture("printed-text-transparent.gif")},
      {"PNM", written(grey.get(), IFF_PNM)},
      {"TIFF, tiled LZW", fixture("printed-text-tiled-lzw.tif")},
      {"TIFF, tiled JPEG", fixture("printed-text-tiled-jpeg.tif")},
      {"HEIC", fixture("printed-text.heic")},
      {"HEIC, alpha", fixture("printed-text-alpha.heic")},
      {"HEIC, grid", fixture("printed-text-grid.heic")},
      {"AVIF", fixture("printed-text.avif")},
      {"AVIF, 10-bit", fixture("printed-text-10bit.avif")},
  };
}

Pix fixturePage() {
  const Bytes png = fixture("printed-text.png");
  return Pix(pixReadMem(png.data(), png.size()));
}

// The formats and codecs a desktop's decoder reads in ordinary use still read, at their size.
TEST(ImageDecoding, OrdinaryImagesOfEveryFormatRead) {
  Pix colour = fixturePage();
  ASSERT_TRUE(colour);
  for (const Ordinary& c : ordinaryImages(colour.get())) {
    ocr::PixRef pix;
    ASSERT_EQ(decodeOf(c.image, &pix), Decoded::kImage) << c.what;
    EXPECT_EQ(pixGetWidth(pix.get()), pixGetWidth(colour.get())) << c.what;
    EXPECT_EQ(pixGetHeight(pix.get()), pixGetHeight(colour.get())) << c.what;
  }
}

// A host decodes image after image for as long as it runs: whatever a decoding keeps, the host
// keeps for good. Once the libraries are warm, the heap stays where it was, whether the image
// read or its data broke off half-way.
TEST(ImageDecoding, DecodingKeepsNothing) {
  Pix colour = fixturePage();
  ASSERT_TRUE(colour);
  for (const Ordinary& c : ordinaryImages(colour.get())) {
    const Bytes cut(c.image.begin(), c.image.begin() + c.image.size() / 2);
    for (const Bytes* image : {&c.image, &cut}) {
      const double growth = vumo::testing::heapGrowthPerCall([&] { decodeOf(*image); }, 40, 40);
      // A stream's state left behind is tens of kilobytes a call.
      EXPECT_LT(growth, 1024) << c.what << (image == &cut ? ", cut short" : "");
    }
  }
}

}  // namespace
}  // namespace vumo::platform
