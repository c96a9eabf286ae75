// The text recognizer of the Linux build, on Tesseract with Leptonica decoding the images.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "image_decode.h"
#include "vumo/platform/text_recognition.h"

namespace vumo::platform::tesseract_recognizer {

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

// Frees the idle engines that the idle thread would free at `now`; returns the engines left,
// busy or idle. Lets a test pass the idle time without waiting for it.
size_t releaseIdleEngines(std::chrono::steady_clock::time_point now);
size_t engineCount();
// Joins the thread that frees idle engines and the threads of the idle engines, which stay warm
// without one; the next recognition that needs one starts it again.
void stopIdleThreads();

// Starts the recognizer's threads (each engine's, and the one that frees idle engines); tests put
// in its place one that throws as the system does when no thread can be had. Empty: the default.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;
void setThreadStarter(ThreadStarter start);

}  // namespace vumo::platform::tesseract_recognizer
