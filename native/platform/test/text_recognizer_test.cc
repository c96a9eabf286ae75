// The real text recognizer: decoding limits, quiet failures and the engines it keeps warm.
#include <gtest/gtest.h>
#include <zlib.h>

#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../posix/tesseract.h"

namespace vumo::platform {
namespace {

namespace ocr = tesseract_recognizer;
using Bytes = std::vector<uint8_t>;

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

// A PNG signature and header chunk claiming `width` x `height` (8-bit RGB), and nothing after it.
Bytes pngHeader(uint32_t width, uint32_t height) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes header;
  putBigEndian32(header, width);
  putBigEndian32(header, height);
  for (uint8_t b : {8, 2, 0, 0, 0}) header.push_back(b);
  putChunk(out, "IHDR", header);
  return out;
}

// A whole white PNG: cheap to recognize (nothing is there).
Bytes blankPng(uint32_t width, uint32_t height) {
  Bytes out = pngHeader(width, height);
  Bytes rows;
  for (uint32_t y = 0; y < height; ++y) {
    rows.push_back(0);  // no filter
    rows.insert(rows.end(), width * 3, 0xFF);
  }
  Bytes packed(compressBound(static_cast<uLong>(rows.size())));
  uLongf size = static_cast<uLongf>(packed.size());
  compress(packed.data(), &size, rows.data(), static_cast<uLong>(rows.size()));
  packed.resize(size);
  putChunk(out, "IDAT", packed);
  putChunk(out, "IEND", {});
  return out;
}

// A GIF whose logical screen and one frame claim the sizes given, with a token of image data.
Bytes gifClaiming(uint16_t screenWidth, uint16_t screenHeight, uint16_t width, uint16_t height) {
  Bytes out = {'G', 'I', 'F', '8', '9', 'a'};
  auto little16 = [&](uint16_t value) {
    out.push_back(value & 0xFF);
    out.push_back(value >> 8);
  };
  little16(screenWidth);
  little16(screenHeight);
  out.insert(out.end(), {0, 0, 0, ','});
  little16(0);
  little16(0);
  little16(width);
  little16(height);
  out.insert(out.end(), {0, 2, 2, 0x44, 0x01, 0, ';'});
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
       {"printed-text.png", "printed-text.jpg", "printed-text.bmp", "printed-text.gif"}) {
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
      {"GIF screen 30000 x 30000", gifClaiming(30000, 30000, 1, 1)},
      {"GIF frame 30000 x 30000", gifClaiming(16, 16, 30000, 30000)},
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

size_t threadCount() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The engine would spread a recognition over threads of its own that spin while they wait;
// every caller, not only the first, recognizes alone.
TEST(TextRecognizer, EachRecognitionRunsOnItsCallerAlone) {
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
  EXPECT_LE(during, before + kCallers + 1);  // the callers, and the idle-engine thread
  ocr::stopIdleEngineRelease();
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
  ocr::stopIdleEngineRelease();
}

}  // namespace
}  // namespace vumo::platform
