/*
 * Runs one text recognition for a task. It reads the OS version once and caches it. It then either
 * picks recognition languages or, from major version 13 on, asks for automatic detection. It
 * performs the platform request with the task's cancellation flag and converts each observation's
 * top candidate into a TextLine measured from the top edge. Either the result or an error string
 * ends up in task.outcome for the binding to settle.
 */
#include "recognize_text.h"

#include <algorithm>
#include <atomic>
#include <functional>

namespace vumo::ocr {
namespace {

// Only ASCII A–Z change, so bytes of UTF-8 sequences pass through untouched.
std::string asciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Returns the text before the first '-', or the whole tag when there is none, since substr with
// npos takes the rest.
std::string primarySubtag(const std::string& tag) { return tag.substr(0, tag.find('-')); }

}  // namespace

// A failed query returns an empty list, and its error text is discarded.
std::vector<std::string> supported_recognition_languages() {
  std::string error;
  auto languages =
      platform::supportedRecognitionLanguages(platform::kTextRecognitionLevelAccurate, &error);
  return languages ? *languages : std::vector<std::string>{};
}

// For each requested tag, three case-insensitive passes run in turn: exact match, then a supported
// tag that extends it after a '-', then the same primary subtag. Example: requesting "en" with
// en-US and fr-FR supported misses the exact pass and picks en-US in the second. The output keeps
// the supported casing and the request order, and skips repeats.
std::vector<std::string> select_languages(const std::vector<std::string>& requested,
                                          const std::vector<std::string>& supported) {
  std::vector<std::string> lowered;
  lowered.reserve(supported.size());
  for (const auto& tag : supported) lowered.push_back(asciiLower(tag));

  std::vector<std::string> selection;
  for (const auto& wantedTag : requested) {
    const std::string wanted = asciiLower(wantedTag);
    const std::string wantedPrimary = primarySubtag(wanted);
    const std::function<bool(const std::string&)> passes[] = {
        [&](const std::string& tag) { return tag == wanted; },
        [&](const std::string& tag) {
          return tag.size() > wanted.size() && tag.compare(0, wanted.size(), wanted) == 0 &&
                 tag[wanted.size()] == '-';
        },
        [&](const std::string& tag) { return primarySubtag(tag) == wantedPrimary; },
    };
    for (const auto& pass : passes) {
      auto hit = std::find_if(lowered.begin(), lowered.end(), pass);
      if (hit == lowered.end()) continue;
      // lowered was built in the same order as supported, so the same offset gives the original
      // tag.
      const std::string& tag = supported[hit - lowered.begin()];
      if (std::find(selection.begin(), selection.end(), tag) == selection.end()) {
        selection.push_back(tag);
      }
      break;
    }
  }
  return selection;
}

bool line_from_observation(const platform::RecognizedTextObservation& observation, TextLine& line) {
  auto candidates = observation.topCandidates(1);
  // An observation with no candidate, or with empty text, produces no line.
  if (candidates.empty() || candidates.front().string.empty()) return false;
  const platform::Rect& box = observation.boundingBox;
  line.text = candidates.front().string;
  line.confidence = candidates.front().confidence;
  line.x = box.x;
  // The recognizer measures from the bottom edge; the host wants the top edge from the top.
  line.y = std::clamp(1.0 - box.y - box.height, 0.0, 1.0);
  line.width = box.width;
  line.height = box.height;
  return true;
}

// Example: 12.6.1 is stored as ((12 << 32) | (6 << 16) | 1) + 1. Each part is masked to 16 bits,
// and the +1 keeps even 0.0.0 distinct from the empty cell.
platform::OperatingSystemVersion cached_system_version() {
  // major << 32 | minor << 16 | patch, plus one so that zero means "not read yet". Workers that
  // fill it at the same time store the same value.
  static std::atomic<uint64_t> cell{0};
  uint64_t packed = cell.load(std::memory_order_acquire);
  if (packed == 0) {
    platform::OperatingSystemVersion v = platform::operatingSystemVersion();
    packed = ((static_cast<uint64_t>(v.majorVersion & 0xFFFF) << 32) |
              (static_cast<uint64_t>(v.minorVersion & 0xFFFF) << 16) |
              static_cast<uint64_t>(v.patchVersion & 0xFFFF)) +
             1;
    cell.store(packed, std::memory_order_release);
  }
  packed -= 1;
  return {static_cast<int>(packed >> 32), static_cast<int>((packed >> 16) & 0xFFFF),
          static_cast<int>(packed & 0xFFFF)};
}

void recognize_text_on(RecognizeTask& task, platform::OperatingSystemVersion version) {
  platform::TextRecognitionRequest request;
  request.recognitionLevel = platform::kTextRecognitionLevelAccurate;
  request.usesLanguageCorrection = task.correctLanguage;
  request.cancelled = task.cancelled;

  RecognizeResult result;
  // From major version 13 on, the requested languages are not used at all, and the reported
  // language is "auto".
  if (version.majorVersion >= 13) {
    request.automaticallyDetectsLanguage = true;
    result.language = "auto";
  } else {
    std::vector<std::string> selection =
        select_languages(task.languages, supported_recognition_languages());
    // When no requested tag matches, the outcome is an error string and the platform request is
    // never made.
    if (selection.empty()) {
      task.outcome = std::string("no requested language is supported by Vision");
      return;
    }
    // The reported language is the first selected tag, which comes from the earliest request that
    // matched.
    result.language = selection.front();
    request.recognitionLanguages = std::move(selection);
  }

  std::vector<platform::RecognizedTextObservation> observations;
  std::string error;
  if (!platform::performTextRecognition(request, task.image.data(), task.image.size(), observations,
                                        error)) {
    task.outcome = "Vision request failed: " + error;
    return;
  }
  for (const auto& observation : observations) {
    TextLine line;
    if (line_from_observation(observation, line)) result.lines.push_back(std::move(line));
  }
  task.outcome = std::move(result);
}

void recognize_text_worker(RecognizeTask& task) {
  recognize_text_on(task, cached_system_version());
}

}  // namespace vumo::ocr
