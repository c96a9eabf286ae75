// Text recognition of an encoded image: the task record, language selection, the worker and the
// conversion of the recognizer's boxes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "vumo/platform/system.h"
#include "vumo/platform/text_recognition.h"

namespace vumo::ocr {

constexpr size_t kMaxImageBytes = 64 * 1024 * 1024;

struct TextLine {
  std::string text;
  float confidence = 0;
  double x = 0;
  double y = 0;  // top edge, from the top
  double width = 0;
  double height = 0;
};

struct RecognizeResult {
  std::vector<TextLine> lines;
  std::string language;
};

struct RecognizeTask {
  std::vector<uint8_t> image;
  std::vector<std::string> languages;
  bool correctLanguage = true;
  // Raised when the host's environment ends with the recognition still running: it stops.
  std::shared_ptr<const std::atomic<bool>> cancelled;
  std::variant<std::monostate, RecognizeResult, std::string> outcome;  // string: error text
};

// The recognizer's languages at the accurate level; empty when it cannot tell.
std::vector<std::string> supported_recognition_languages();

// The supported tags that the requested ones select, in request order without repeats: an
// equal tag, else a supported tag that extends the requested one ("en" finds "en-US"), else
// one with the same primary subtag. ASCII case is ignored.
std::vector<std::string> select_languages(const std::vector<std::string>& requested,
                                          const std::vector<std::string>& supported);

// The line of an observation; false when it has no candidate or an empty text.
bool line_from_observation(const platform::RecognizedTextObservation& observation, TextLine& line);

// The system version, read on first use and kept for the life of the process.
platform::OperatingSystemVersion cached_system_version();

// Fills task.outcome.
void recognize_text_worker(RecognizeTask& task);
// The worker's steps for a given system version.
void recognize_text_on(RecognizeTask& task, platform::OperatingSystemVersion version);

}  // namespace vumo::ocr
