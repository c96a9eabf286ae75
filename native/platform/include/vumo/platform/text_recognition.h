// The system's text recognizer: supported languages and recognition of the text lines in an
// encoded image. The recognizer, with its engine and image decoders, is a library of its own
// (vumo_recognizer), loaded only by what recognizes; the simulated recognizer below is desktop
// state and lives in the platform library with the rest of the desktop.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vumo/platform/appkit.h"

namespace vumo::platform {

constexpr int kTextRecognitionLevelAccurate = 0;
constexpr int kTextRecognitionLevelFast = 1;

struct TextRecognitionRequest {
  int recognitionLevel = kTextRecognitionLevelAccurate;
  bool usesLanguageCorrection = true;
  bool automaticallyDetectsLanguage = false;
  // BCP 47 tags in order of preference; empty means the recognizer's default ("en-US").
  std::vector<std::string> recognitionLanguages;
  // Raised from another thread, it stops the recognition, which then fails, as cancelling the
  // system's request does.
  std::shared_ptr<const std::atomic<bool>> cancelled;
};

struct RecognizedText {
  std::string string;    // UTF-8
  float confidence = 0;  // 0 to 1
};

struct RecognizedTextObservation {
  // Best first.
  std::vector<RecognizedText> candidates;
  // Normalized to the image (0 to 1), origin at the bottom-left corner.
  Rect boundingBox;

  std::vector<RecognizedText> topCandidates(size_t count) const {
    return {candidates.begin(), candidates.begin() + std::min(count, candidates.size())};
  }
};

// The BCP 47 tags the recognizer supports at `recognitionLevel`; none with `error` set when it
// cannot tell.
std::optional<std::vector<std::string>> supportedRecognitionLanguages(int recognitionLevel,
                                                                      std::string* error);

// Decodes the image and recognizes its text lines, in reading order. False with
// `errorDescription` set when the image cannot be decoded, recognition fails, runs past its time
// limit or is cancelled.
bool performTextRecognition(const TextRecognitionRequest& request, const uint8_t* data, size_t size,
                            std::vector<RecognizedTextObservation>& results,
                            std::string& errorDescription);

// The recognizer keeps engines warm between recognitions, each with a thread of its own where
// its recognitions run, and frees the surplus of an idle spell on another thread. Joins the
// threads of the idle engines and that one (the next recognition starts them again when
// needed): called when an environment that used the recognizer ends, before the code that runs
// them may be unloaded.
void stopTextRecognitionBackgroundWork();

namespace sim {
// A recognizer with canned answers, standing in for the real one until reset.
struct SimulatedTextRecognizer {
  // None: the supported-languages query fails.
  std::optional<std::vector<std::string>> supportedLanguages;
  std::vector<RecognizedTextObservation> observations;
  // Set: every request fails with this description.
  std::optional<std::string> failure;
};
void useSimulatedTextRecognizer(SimulatedTextRecognizer recognizer);
// The last request performed (by either recognizer), for tests.
std::optional<TextRecognitionRequest> lastTextRecognitionRequest();
// The simulated recognizer in force, if any, for the recognizer to answer with in its own place;
// a `request` given is kept as the last one.
std::optional<SimulatedTextRecognizer> simulatedTextRecognizer(
    const TextRecognitionRequest* request);
}  // namespace sim

}  // namespace vumo::platform
