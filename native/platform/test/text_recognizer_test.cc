// The real text recognizer: decoding limits, quiet failures and the engines it keeps warm.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "../../testing/heap_in_use.h"
#include "../posix/tesseract.h"
#include "crafted_images.h"

namespace vumo::platform {
namespace {

namespace ocr = tesseract_recognizer;
using Bytes = std::vector<uint8_t>;
using crafted::jpegWithEmptyScans;

Bytes fixture(const std::string& name) {
  const char* root = std::getenv("VUMO_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/native/vumo-ocr/test/fixtures/" + name,
                   std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void putBigEndian32(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void putChunk(Bytes& out, const char* type, const Bytes& data) {
  putBigEndian32(out, static_cast<uint32_t>(data.size()));
  const size_t chunk = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  putBigEndian32(out, crc32(0, out.data() + chunk, static_cast<uInt>(out.size() - chunk)));
}

// A PNG signature and header chunk claiming `width` x `height` 8-bit pixels of the colour type
// (RGB unless given), and nothing after it.
Bytes pngHeader(uint32_t width, uint32_t height, uint8_t colourType = 2) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes header;
  putBigEndian32(header, width);
  putBigEndian32(header, height);
  for (uint8_t b : {uint8_t{8}, colourType, uint8_t{0}, uint8_t{0}, uint8_t{0}})
    header.push_back(b);
  putChunk(out, "IHDR", header);
  return out;
}

Bytes compressed(const Bytes& data) {
  Bytes packed(compressBound(static_cast<uLong>(data.size())));
  uLongf size = static_cast<uLongf>(packed.size());
  compress(packed.data(), &size, data.data(), static_cast<uLong>(data.size()));
  packed.resize(size);
  return packed;
}

// The image data of white rows, `channels` bytes a pixel, and `extra` zero bytes after them.
Bytes whiteRows(uint32_t width, uint32_t height, uint32_t channels, size_t extra = 0) {
  Bytes rows;
  for (uint32_t y = 0; y < height; ++y) {
    rows.push_back(0);  // no filter
    rows.insert(rows.end(), width * channels, 0xFF);
  }
  rows.resize(rows.size() + extra);
  return compressed(rows);
}

// A whole white PNG: cheap to recognize (nothing is there).
Bytes blankPng(uint32_t width, uint32_t height) {
  Bytes out = pngHeader(width, height);
  putChunk(out, "IDAT", whiteRows(width, height, 3));
  putChunk(out, "IEND", {});
  return out;
}

std::vector<std::string> pngChunkTypes(const Bytes& png) {
  std::vector<std::string> types;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = (uint32_t{png[at]} << 24) | (uint32_t{png[at + 1]} << 16) |
                            (uint32_t{png[at + 2]} << 8) | png[at + 3];
    types.emplace_back(png.begin() + static_cast<ptrdiff_t>(at) + 4,
                       png.begin() + static_cast<ptrdiff_t>(at) + 8);
    at += size_t{length} + 12;
  }
  return types;
}

// An image written by the PNG library's simplified writer from pixels in `format`.
Bytes pngOf(uint32_t format, const Bytes& pixels, uint32_t width, uint32_t height,
            const Bytes& colourMap = {}) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  image.colormap_entries = static_cast<uint32_t>(colourMap.size() / 3);
  const void* map = colourMap.empty() ? nullptr : colourMap.data();
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, map));
  Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, map));
  out.resize(size);
  return out;
}

// An image written by the JPEG library from grey pixels: as they are, as RGB, or as CMYK in
// Adobe's inverted inks (255 for none), with the ink in K.
Bytes jpegOf(const Bytes& grey, uint32_t width, uint32_t height, J_COLOR_SPACE space) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = space == JCS_GRAYSCALE ? 1 : space == JCS_CMYK ? 4 : 3;
  info.in_color_space = space;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  Bytes row(size_t{width} * info.input_components);
  while (info.next_scanline < height) {
    const uint8_t* in = grey.data() + size_t{info.next_scanline} * width;
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* out = row.data() + size_t{x} * info.input_components;
      for (int c = 0; c < info.input_components; ++c) out[c] = in[x];
      if (space == JCS_CMYK) out[0] = out[1] = out[2] = 0xFF;
    }
    JSAMPROW rows = row.data();
    jpeg_write_scanlines(&info, &rows, 1);
  }
  jpeg_finish_compress(&info);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  jpeg_destroy_compress(&info);
  return out;
}

struct Size {
  uint16_t width, height;
};

// A GIF with the logical screen and frames given, each frame a token of image data (one black
// pixel).
Bytes gifOf(Size screen, const std::vector<Size>& frames) {
  Bytes out = {'G', 'I', 'F', '8', '9', 'a'};
  auto little16 = [&](uint16_t value) {
    out.push_back(value & 0xFF);
    out.push_back(value >> 8);
  };
  little16(screen.width);
  little16(screen.height);
  out.insert(out.end(), {0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF});  // two colours: black, white
  for (const Size& frame : frames) {
    out.push_back(',');
    little16(0);
    little16(0);
    little16(frame.width);
    little16(frame.height);
    out.insert(out.end(), {0, 2, 2, 0x44, 0x01, 0});
  }
  out.push_back(';');
  return out;
}

// The JPEG fixture with the frame header's size replaced.
Bytes jpegClaiming(uint16_t width, uint16_t height) {
  Bytes out = fixture("printed-text.jpg");
  for (size_t i = 2; i + 9 < out.size(); ++i) {
    if (out[i] == 0xFF && (out[i + 1] == 0xC0 || out[i + 1] == 0xC2)) {
      out[i + 5] = height >> 8;
      out[i + 6] = height & 0xFF;
      out[i + 7] = width >> 8;
      out[i + 8] = width & 0xFF;
      return out;
    }
  }
  ADD_FAILURE() << "no frame header in the JPEG fixture";
  return out;
}

// The BMP fixture with its info header's size replaced.
Bytes bmpClaiming(int32_t width, int32_t height) {
  Bytes out = fixture("printed-text.bmp");
  for (int i = 0; i < 4; ++i) {
    out[18 + i] = static_cast<uint8_t>(width >> (8 * i));
    out[22 + i] = static_cast<uint8_t>(height >> (8 * i));
  }
  return out;
}

TextRecognitionRequest english() {
  TextRecognitionRequest request;
  request.recognitionLanguages = {"en-US"};
  return request;
}

// Runs a recognition and returns its failure description, or "" on success, with whatever it
// wrote to standard error.
std::string failureOf(const Bytes& image, std::string& standardError) {
  std::vector<RecognizedTextObservation> results;
  std::string description;
  ::testing::internal::CaptureStderr();
  bool ok = ocr::perform(english(), image.data(), image.size(), results, description);
  standardError = ::testing::internal::GetCapturedStderr();
  return ok ? "" : description;
}

TEST(TextRecognizer, DamagedImagesFailQuietly) {
  for (const char* name :
       {"printed-text.png", "printed-text.jpg", "printed-text.bmp", "printed-text.gif",
        "printed-text-rle4.bmp", "printed-text-tiled-jpeg.tif", "printed-text-grid.heic",
        "printed-text-10bit.avif"}) {
    Bytes whole = fixture(name);
    ASSERT_GT(whole.size(), 1000u) << name;
    for (size_t keep : {whole.size() / 2, whole.size() - 3, size_t{40}}) {
      Bytes cut(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(keep));
      std::string standardError;
      std::string failure = failureOf(cut, standardError);
      EXPECT_EQ(standardError, "") << name << " cut to " << keep;
      if (!failure.empty()) {
        EXPECT_EQ(failure, "The image data could not be decoded") << name << " cut to " << keep;
      }
    }
    std::string standardError;
    EXPECT_EQ(failureOf(whole, standardError), "") << name;
    EXPECT_EQ(standardError, "") << name;
  }
}

TEST(TextRecognizer, ImagesClaimingTooManyPixelsFailBeforeDecoding) {
  const std::string tooLarge = "The image is too large: it claims more than " +
                               std::to_string(ocr::kMaxDecodedPixels) + " pixels or a side over " +
                               std::to_string(ocr::kMaxImageSide);
  struct Case {
    const char* what;
    Bytes image;
  };
  const Case cases[] = {
      {"PNG 20000 x 20000", pngHeader(20000, 20000)},
      {"PNG 40000 x 1", pngHeader(40000, 1)},
      {"PNG 8000 x 5001", pngHeader(8000, 5001)},
      {"JPEG 30000 x 30000", jpegClaiming(30000, 30000)},
      {"GIF screen 30000 x 30000", gifOf({30000, 30000}, {{1, 1}})},
      {"GIF frame 30000 x 30000", gifOf({16, 16}, {{30000, 30000}})},
  };
  for (const Case& c : cases) {
    std::string standardError;
    EXPECT_EQ(failureOf(c.image, standardError), tooLarge) << c.what;
    EXPECT_EQ(standardError, "") << c.what;
  }
  // The image library's own header check refuses a BMP whose data is shorter than it claims.
  std::string standardError;
  EXPECT_NE(failureOf(bmpClaiming(20000, 20000), standardError), "");
  EXPECT_EQ(standardError, "");
  // At the limit the header passes and the missing data fails the decoding instead.
  EXPECT_EQ(failureOf(pngHeader(8000, 5000), standardError), "The image data could not be decoded");
}

// The pixel limit bounds the decoder's memory, not its work: a JPEG's scans are counted, and
// one with more than any encoder writes is refused as soon as the decoder reaches the one too
// many, as an undecodable image is.
TEST(TextRecognizer, JpegsWithMoreScansThanEncodersWriteAreUndecodable) {
  const int limit = ocr::kMaxJpegScans;
  struct Case {
    const char* what;
    Bytes image;
    std::string failure;
  };
  const Case cases[] = {
      {"grey, scans at the limit", jpegWithEmptyScans(64, 64, 1, limit), ""},
      {"CMYK, scans at the limit", jpegWithEmptyScans(64, 64, 4, limit), ""},
      {"grey, one scan more", jpegWithEmptyScans(64, 64, 1, limit + 1),
       "The image data could not be decoded"},
      {"CMYK, one scan more", jpegWithEmptyScans(64, 64, 4, limit + 1),
       "The image data could not be decoded"},
      // 60 KB that would otherwise keep the decoder busy for seconds.
      {"grey 32767 x 1220, 6000 scans", jpegWithEmptyScans(32767, 1220, 1, 6000),
       "The image data could not be decoded"},
      {"CMYK 32767 x 1220, 6000 scans", jpegWithEmptyScans(32767, 1220, 4, 6000),
       "The image data could not be decoded"},
  };
  for (const Case& c : cases) {
    std::string standardError;
    EXPECT_EQ(failureOf(c.image, standardError), c.failure) << c.what;
    EXPECT_EQ(standardError, "") << c.what;
  }
}

// The image library keeps only a GIF's first image; the frames after it are never read, so
// they neither count against the pixel limit nor cost the decoder anything.
TEST(TextRecognizer, OnlyTheFirstImageOfAGifIsDecoded) {
  std::string standardError;
  EXPECT_EQ(failureOf(gifOf({8, 8}, {{1, 1}, {30000, 1000}, {30000, 1000}}), standardError), "");
  EXPECT_EQ(standardError, "");
}

// The PNG decoder inflates the image data to its end, however far past the rows it runs: data
// that inflates to more than the rows and a margin is refused before the decoder starts.
TEST(TextRecognizer, PngDataRunningFarPastTheRowsIsUndecodable) {
  struct Case {
    const char* what;
    size_t extra;
    std::string failure;
  };
  const Case cases[] = {
      {"the rows alone", 0, ""},
      {"the margin past the rows", ocr::kPngDataMargin, ""},
      {"a byte more", ocr::kPngDataMargin + 1, "The image data could not be decoded"},
      {"32 MiB past the rows", size_t{32} << 20, "The image data could not be decoded"},
  };
  for (const Case& c : cases) {
    Bytes png = pngHeader(64, 32, 0);
    putChunk(png, "IDAT", whiteRows(64, 32, 1, c.extra));
    putChunk(png, "IEND", {});
    std::string standardError;
    EXPECT_EQ(failureOf(png, standardError), c.failure) << c.what;
    EXPECT_EQ(standardError, "") << c.what;
  }
}

// The PNG decoder would inflate every compressed text, a thousand of megabytes each; texts,
// profiles and private chunks stay behind, and the chunks that change the pixels go on in order.
TEST(TextRecognizer, PngMetadataNeverReachesTheDecoder) {
  Bytes png = pngHeader(64, 32, 0);
  putChunk(png, "tEXt", {'T', 'i', 't', 'l', 'e', 0, 'x'});
  Bytes text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
  const Bytes packed = compressed(Bytes(size_t{4} << 20, 'a'));
  text.insert(text.end(), packed.begin(), packed.end());
  putChunk(png, "zTXt", text);
  putChunk(png, "gAMA", {0, 0, 0xB1, 0x8F});
  putChunk(png, "iCCP", {'p', 0, 0, 0x78, 0x9C, 0x03, 0, 0, 0, 0, 1});
  putChunk(png, "vuMo", {1, 2, 3});
  putChunk(png, "IDAT", whiteRows(64, 32, 1));
  putChunk(png, "iTXt", {'X', 0, 1, 0, 0, 0, 0x78, 0x9C, 0x03, 0, 0, 0, 0, 1});
  putChunk(png, "IEND", {});
  png.insert(png.end(), {'a', 'f', 't', 'e', 'r'});
  std::optional<ocr::PngForDecoding> kept = ocr::pngForDecoding(png.data(), png.size());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(pngChunkTypes(kept->bytes), (std::vector<std::string>{"IHDR", "gAMA", "IDAT", "IEND"}));
  EXPECT_EQ(Bytes(kept->bytes.begin(), kept->bytes.begin() + 8),
            Bytes(png.begin(), png.begin() + 8));
  std::string standardError;
  EXPECT_EQ(failureOf(png, standardError), "");
}

// Grey sources reach the engine as 8-bit images and colour ones as 32-bit; the text reads the
// same either way.
TEST(TextRecognizer, GreySourcesStayEightBit) {
  const Bytes colour = fixture("printed-text.png");
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, colour.data(), colour.size()));
  image.format = PNG_FORMAT_GRAY;
  Bytes grey(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, grey.data(), 0, nullptr));
  const uint32_t width = image.width, height = image.height;

  Bytes inkAndAlpha;  // black ink, as opaque as the grey is dark, over nothing
  for (uint8_t value : grey) inkAndAlpha.insert(inkAndAlpha.end(), {0, uint8_t(255 - value)});
  Bytes greyMap, colourMap;
  for (int i = 0; i < 256; ++i) greyMap.insert(greyMap.end(), {uint8_t(i), uint8_t(i), uint8_t(i)});
  colourMap = greyMap;
  colourMap[3 * 128 + 1] = colourMap[3 * 128 + 2] = 0;  // one red in the palette
  // A colour image may suggest a palette of its own; its pixels are still RGB.
  Bytes suggestingGreys(colour.begin(), colour.begin() + 33);  // signature and header chunk
  putChunk(suggestingGreys, "PLTE", greyMap);
  suggestingGreys.insert(suggestingGreys.end(), colour.begin() + 33, colour.end());

  struct Case {
    const char* what;
    Bytes image;
    int bitsPerPixel;
  };
  const Case cases[] = {
      {"grey PNG", pngOf(PNG_FORMAT_GRAY, grey, width, height), 8},
      {"grey and alpha PNG", pngOf(PNG_FORMAT_GA, inkAndAlpha, width, height), 8},
      {"grey palette PNG", pngOf(PNG_FORMAT_RGB_COLORMAP, grey, width, height, greyMap), 8},
      {"colour palette PNG", pngOf(PNG_FORMAT_RGB_COLORMAP, grey, width, height, colourMap), 32},
      {"RGB PNG", colour, 32},
      {"RGB PNG suggesting a grey palette", suggestingGreys, 32},
      {"grey JPEG", fixture("printed-text.jpg"), 8},
      {"RGB JPEG", jpegOf(grey, width, height, JCS_RGB), 32},
      {"CMYK JPEG", jpegOf(grey, width, height, JCS_CMYK), 32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ocr::decodedBitsPerPixel(c.image.data(), c.image.size()), c.bitsPerPixel) << c.what;
    std::vector<RecognizedTextObservation> results;
    std::string description;
    ASSERT_TRUE(ocr::perform(english(), c.image.data(), c.image.size(), results, description))
        << c.what << ": " << description;
    std::vector<std::string> lines;
    for (const auto& observation : results) lines.push_back(observation.candidates[0].string);
    EXPECT_EQ(lines, (std::vector<std::string>{"Hello Vumo 2026", "Screen text"})) << c.what;
  }
}

// The characters to change, add or drop to turn `read` into `drawn`, over the length of `drawn`.
double characterError(const std::string& drawn, const std::string& read) {
  std::vector<size_t> row(read.size() + 1), next(read.size() + 1);
  for (size_t j = 0; j <= read.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= drawn.size(); ++i) {
    next[0] = i;
    for (size_t j = 1; j <= read.size(); ++j) {
      next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (drawn[i - 1] != read[j - 1])});
    }
    std::swap(row, next);
  }
  return static_cast<double>(row[read.size()]) / static_cast<double>(drawn.size());
}

// The page, in every encoding that its writers make of it and that no image library here
// reads alone, reads line by line within a tenth of its characters.
TEST(TextRecognizer, EveryEncodingOfThePageReadsIt) {
  const std::vector<std::string> drawn = {"Hello Vumo 2026", "Screen text"};
  for (const char* name :
       {"printed-text.heic", "printed-text-alpha.heic", "printed-text-grid.heic",
        "printed-text.avif", "printed-text-10bit.avif", "printed-text-tiled-lzw.tif",
        "printed-text-tiled-jpeg.tif", "printed-text-rle8.bmp", "printed-text-rle4.bmp",
        "printed-text-565.bmp", "printed-text-alpha-v5.bmp", "printed-text-alpha.bmp",
        "printed-text-transparent.gif"}) {
    const Bytes image = fixture(name);
    std::vector<RecognizedTextObservation> results;
    std::string description;
    ::testing::internal::CaptureStderr();
    const bool ok = ocr::perform(english(), image.data(), image.size(), results, description);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << name;
    ASSERT_TRUE(ok) << name << ": " << description;
    ASSERT_EQ(results.size(), drawn.size()) << name;
    for (size_t i = 0; i < drawn.size(); ++i) {
      const std::string& read = results[i].candidates[0].string;
      EXPECT_LE(characterError(drawn[i], read), 0.1) << name << ": " << read;
    }
  }
}

// Recognition after recognition, the heap stays where the first few left it: the warm engine
// keeps what it needs and nothing more. (Every format's decoder is held to the same in the
// decoders' own tests.)
TEST(TextRecognizer, RecognitionKeepsNothing) {
  for (const char* name : {"printed-text.png", "printed-text.jpg"}) {
    const Bytes image = fixture(name);
    auto recognize = [&] {
      std::vector<RecognizedTextObservation> results;
      std::string description;
      ASSERT_TRUE(ocr::perform(english(), image.data(), image.size(), results, description))
          << name << ": " << description;
    };
    // The image's stream state left behind was some 40 KB a call.
    EXPECT_LT(vumo::testing::heapGrowthPerCall(recognize, 10, 20), 2048) << name;
  }
  ocr::stopIdleThreads();
}

size_t threadCount() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The threads of this process that bear `name`.
size_t threadsNamed(const std::string& name) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// The engine would spread a recognition over threads of its own that spin while they wait;
// every recognition, not only the first, runs on its engine's one thread.
TEST(TextRecognizer, EachRecognitionRunsOnOneThread) {
  const Bytes image = fixture("printed-text.png");
  const size_t before = threadCount();
  constexpr int kCallers = 3;
  std::barrier done(kCallers);
  size_t during = 0;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      std::vector<RecognizedTextObservation> results;
      std::string description;
      EXPECT_TRUE(ocr::perform(english(), image.data(), image.size(), results, description));
      EXPECT_EQ(results.size(), 2u);
      done.arrive_and_wait();  // every caller is still alive, with whatever threads it started
      if (i == 0) during = threadCount();
      done.arrive_and_wait();
    });
  }
  for (std::thread& t : callers) t.join();
  // The callers, a thread for each engine they took, and the idle-engine thread.
  EXPECT_LE(during, before + 2 * kCallers + 1);
  ocr::stopIdleThreads();
}

// Callers come and go on the host's pool threads; an engine's recognitions all run on its own
// thread. Idle engines give up their threads when the host's environment ends, and keep their
// data for the next recognition, which starts a thread again.
TEST(TextRecognizer, AnEngineRecognizesOnAThreadOfItsOwn) {
  const Bytes image = blankPng(64, 32);
  auto recognizeOnANewThread = [&] {
    std::thread([&] {
      std::vector<RecognizedTextObservation> results;
      std::string description;
      EXPECT_TRUE(ocr::perform(english(), image.data(), image.size(), results, description))
          << description;
    }).join();
  };
  ocr::releaseIdleEngines(std::chrono::steady_clock::now() + std::chrono::hours(1));
  ocr::stopIdleThreads();
  EXPECT_EQ(threadsNamed("vumo-ocr-engine"), 0u);
  for (int i = 0; i < 3; ++i) recognizeOnANewThread();
  const size_t engines = ocr::engineCount();
  EXPECT_EQ(threadsNamed("vumo-ocr-engine"), 1u);
  ocr::stopIdleThreads();
  EXPECT_EQ(threadsNamed("vumo-ocr-engine"), 0u);
  recognizeOnANewThread();
  EXPECT_EQ(threadsNamed("vumo-ocr-engine"), 1u);
  EXPECT_EQ(ocr::engineCount(), engines);
  ocr::stopIdleThreads();
}

// With no thread to be had, a recognition fails as the recognizer's own failure, the call
// returns, and a warm engine stays for when threads can be had again.
TEST(TextRecognizer, WithoutAThreadTheRecognitionFailsAndTheEngineStays) {
  const Bytes image = blankPng(64, 32);
  auto recognize = [&](std::vector<std::string> languages, bool correction) {
    TextRecognitionRequest request;
    request.recognitionLanguages = std::move(languages);
    request.usesLanguageCorrection = correction;
    std::vector<RecognizedTextObservation> results;
    std::string description;
    return ocr::perform(request, image.data(), image.size(), results, description) ? ""
                                                                                   : description;
  };
  ASSERT_EQ(recognize({"en-US"}, true), "");  // a warm engine, its thread stopped below
  // No surplus engine for a new one to take the place of.
  ocr::releaseIdleEngines(std::chrono::steady_clock::now() + std::chrono::hours(1));
  ocr::stopIdleThreads();
  const size_t engines = ocr::engineCount();
  const std::system_error refusal(EAGAIN, std::generic_category());
  ocr::setThreadStarter([&](std::function<void()>) -> std::thread { throw refusal; });
  struct Case {
    const char* what;
    std::vector<std::string> languages;
    bool correction;
  };
  for (const Case& c : {Case{"a warm engine", {"en-US"}, true},
                        Case{"a setting with no engine yet", {"zh-Hans"}, false}}) {
    EXPECT_EQ(recognize(c.languages, c.correction),
              std::string("The recognition could not be started: ") + refusal.what())
        << c.what;
    EXPECT_EQ(ocr::engineCount(), engines) << c.what;
  }
  ocr::setThreadStarter(nullptr);
  EXPECT_EQ(recognize({"en-US"}, true), "");
  EXPECT_EQ(ocr::engineCount(), engines);
  ocr::stopIdleThreads();
}

TEST(TextRecognizer, IdleEnginesBeyondOnePerSettingAreFreed) {
  const Bytes image = blankPng(64, 32);
  ocr::releaseIdleEngines(std::chrono::steady_clock::now() + std::chrono::hours(1));
  const size_t before = ocr::engineCount();  // one warm engine per setting other tests used
  auto recognize = [&](bool correction) {
    TextRecognitionRequest request = english();
    request.usesLanguageCorrection = correction;
    std::vector<RecognizedTextObservation> results;
    std::string description;
    EXPECT_TRUE(ocr::perform(request, image.data(), image.size(), results, description))
        << description;
  };
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) callers.emplace_back(recognize, true);
  for (std::thread& t : callers) t.join();
  const size_t afterBurst = ocr::engineCount();
  EXPECT_GE(afterBurst, before);
  EXPECT_LE(afterBurst, before + 2);  // no more engines than recognitions at once

  // Within the idle limit nothing goes; after it, one engine per setting stays warm.
  EXPECT_EQ(ocr::releaseIdleEngines(std::chrono::steady_clock::now()), afterBurst);
  const size_t settled =
      ocr::releaseIdleEngines(std::chrono::steady_clock::now() + ocr::kEngineIdleLimit);
  EXPECT_LE(settled, std::max<size_t>(before, 1));
  EXPECT_GE(settled, 1u);
  recognize(true);  // the warm engine serves the next call
  EXPECT_EQ(ocr::engineCount(), settled);

  // Another setting's first engine takes the place of a surplus one.
  callers.clear();
  for (int i = 0; i < 2; ++i) callers.emplace_back(recognize, true);
  for (std::thread& t : callers) t.join();
  const size_t surplus = ocr::engineCount();
  recognize(false);
  EXPECT_EQ(ocr::engineCount(), std::max(surplus, settled + 1));
  ocr::stopIdleThreads();
}

}  // namespace
}  // namespace vumo::platform
