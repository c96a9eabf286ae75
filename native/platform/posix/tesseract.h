// The text recognizer of the Linux build, on Tesseract with Leptonica decoding the images.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vumo/platform/text_recognition.h"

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
// How long an engine beyond the one kept warm per setting may sit idle before it is freed.
constexpr std::chrono::seconds kEngineIdleLimit{30};

// How long one recognition may run before it is stopped, holding a thread of its caller's pool
// all the while. A 1500 x 1500 page of dense 12 px text takes about 13 s on the build machine,
// which leaves room for a slower or a busy one.
constexpr std::chrono::seconds kRecognitionTimeLimit{60};

// The time limit a recognition is held to and the clock it is read on, from the start of the
// call; tests pass a short limit or a clock of their own.
struct TimeLimit {
  std::chrono::steady_clock::duration limit = kRecognitionTimeLimit;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

std::optional<std::vector<std::string>> supportedLanguages(std::string* error);
bool perform(const TextRecognitionRequest& request, const uint8_t* data, size_t size,
             std::vector<RecognizedTextObservation>& results, std::string& errorDescription,
             const TimeLimit& timeLimit = {});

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

// Frees the idle engines that the idle thread would free at `now`; returns the engines left,
// busy or idle. Lets a test pass the idle time without waiting for it.
size_t releaseIdleEngines(std::chrono::steady_clock::time_point now);
size_t engineCount();
// Joins the thread that frees idle engines; the next recognition that leaves a surplus
// starts it again.
void stopIdleEngineRelease();

}  // namespace vumo::platform::tesseract_recognizer
