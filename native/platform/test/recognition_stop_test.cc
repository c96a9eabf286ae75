// What stops a recognition of the real recognizer before its engine is done: its time limit and
// its caller's cancellation, both seen by the engine between lines.
#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../posix/tesseract.h"

namespace vumo::platform {
namespace {

namespace ocr = tesseract_recognizer;
using Bytes = std::vector<uint8_t>;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Six lines: "Hello Vumo 2026" and "Screen text" three times over, the fixture stacked.
Bytes sixLines() {
  const char* root = std::getenv("VUMO_SOURCE_DIR");
  const std::string path =
      std::string(root ? root : ".") + "/native/vumo-ocr/test/fixtures/printed-text.png";
  PIX* two = pixRead(path.c_str());
  if (!two) return {};
  const int width = pixGetWidth(two), height = pixGetHeight(two);
  PIX* six = pixCreate(width, 3 * height, pixGetDepth(two));
  for (int i = 0; i < 3; ++i) pixRasterop(six, 0, i * height, width, height, PIX_SRC, two, 0, 0);
  l_uint8* data = nullptr;
  size_t size = 0;
  pixWriteMem(&data, &size, six, IFF_PNG);
  Bytes out(data, data + size);
  lept_free(data);
  pixDestroy(&six);
  pixDestroy(&two);
  return out;
}

// A clock that moves one second on at each reading, and may run something at a given reading.
struct SteppingClock {
  int readings = 0;
  int actAt = -1;
  std::function<void()> act;
  const Clock::time_point start = Clock::now();

  ocr::TimeLimit limit(Clock::duration limit) {
    return {limit, [this] {
              if (++readings == actAt) act();
              return start + seconds(readings);
            }};
  }
};

struct Outcome {
  bool ok = false;
  std::string description;
  std::vector<std::string> lines;
};

Outcome recognize(const Bytes& image, const ocr::TimeLimit& limit,
                  std::shared_ptr<std::atomic<bool>> cancelled = nullptr) {
  TextRecognitionRequest request;
  request.recognitionLanguages = {"en-US"};
  request.cancelled = std::move(cancelled);
  std::vector<RecognizedTextObservation> results;
  Outcome outcome;
  outcome.ok =
      ocr::perform(request, image.data(), image.size(), results, outcome.description, limit);
  for (const auto& observation : results) outcome.lines.push_back(observation.candidates[0].string);
  return outcome;
}

const std::vector<std::string> kLines = {"Hello Vumo 2026", "Screen text",     "Hello Vumo 2026",
                                         "Screen text",     "Hello Vumo 2026", "Screen text"};

// The engine asks the clock as it goes from line to line; a limit that passes half-way stops it
// there, and its engine serves the next recognition as before.
TEST(RecognitionStop, TheTimeLimitStopsTheEngineBetweenLines) {
  const Bytes image = sixLines();
  ASSERT_FALSE(image.empty());
  SteppingClock whole;
  Outcome done = recognize(image, whole.limit(seconds(1000)));
  ASSERT_TRUE(done.ok) << done.description;
  EXPECT_EQ(done.lines, kLines);
  // Three before the engine starts, then one for each line.
  const int readings = whole.readings;
  ASSERT_GE(readings, 3 + 6);

  SteppingClock half;
  Outcome stopped = recognize(image, half.limit(seconds(readings / 2)));
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.description, "The recognition took too long: it was stopped after " +
                                     std::to_string(readings / 2) + " seconds");
  EXPECT_TRUE(stopped.lines.empty());
  EXPECT_EQ(half.readings, readings / 2 + 1) << "the engine went on after the limit";

  Outcome again = recognize(image, {});
  ASSERT_TRUE(again.ok) << again.description;
  EXPECT_EQ(again.lines, kLines);

  // A limit that has passed before the engine starts stops the call before its image is read.
  EXPECT_EQ(recognize(Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'},
                      {Clock::duration::zero()})
                .description,
            "The recognition took too long: it was stopped after 0 seconds");
}

TEST(RecognitionStop, ACancelledRecognitionStopsAtTheNextLine) {
  const Bytes image = sixLines();
  ASSERT_FALSE(image.empty());
  SteppingClock whole;
  ASSERT_TRUE(recognize(image, whole.limit(seconds(1000))).ok);
  const int readings = whole.readings;
  ASSERT_GE(readings, 3 + 6);

  // Raised while the engine works, as another thread would.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  SteppingClock raising;
  raising.actAt = readings / 2 + 1;
  raising.act = [&] { cancelled->store(true); };
  Outcome stopped = recognize(image, raising.limit(seconds(1000)), cancelled);
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.description, "The recognition was cancelled");
  EXPECT_EQ(raising.readings, readings / 2 + 1) << "the engine went on after the cancellation";

  // Raised before the call: nothing is decoded.
  EXPECT_EQ(recognize(Bytes{'n', 'o', 't'}, {}, cancelled).description,
            "The recognition was cancelled");

  Outcome again = recognize(image, {}, std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(again.ok) << again.description;
  EXPECT_EQ(again.lines, kLines);
}

// What the engine's work throws, here a clock that breaks half-way through the recognition,
// stays on the engine's thread: the call fails with it, and the engine, stopped at no line of
// its choosing, is not kept.
TEST(RecognitionStop, WhatTheEngineThrowsFailsTheRecognition) {
  const Bytes image = sixLines();
  ASSERT_FALSE(image.empty());
  ASSERT_TRUE(recognize(image, {}).ok);
  ocr::releaseIdleEngines(Clock::now() + std::chrono::hours(1));
  const size_t engines = ocr::engineCount();
  SteppingClock breaking;
  breaking.actAt = 5;  // after the three readings before the engine starts
  breaking.act = [] { throw std::runtime_error("the clock broke"); };
  Outcome failed = recognize(image, breaking.limit(seconds(1000)));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.description, "The text in the image could not be recognized: the clock broke");
  EXPECT_TRUE(failed.lines.empty());
  EXPECT_EQ(ocr::engineCount(), engines - 1);
  Outcome again = recognize(image, {});
  ASSERT_TRUE(again.ok) << again.description;
  EXPECT_EQ(again.lines, kLines);
  ocr::stopIdleThreads();
}

}  // namespace
}  // namespace vumo::platform
