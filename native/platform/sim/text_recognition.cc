// The simulated text recognizer that tests put in the real one's place, and the last request
// made: desktop state, kept here with the rest of the desktop so that the test kit and vumo-ocr
// see the same. The real recognizer, which asks it first, lives in the recognizer's library.
#include "vumo/platform/text_recognition.h"

#include <mutex>

#include "vumo/platform/sim_control.h"

namespace vumo::platform::sim {
namespace {

struct State {
  std::mutex mutex;
  std::optional<SimulatedTextRecognizer> simulated;
  std::optional<TextRecognitionRequest> last;
};

State& state() {
  static auto* s = new State();
  return *s;
}

ResetRegistrar reset([] {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().simulated.reset();
  state().last.reset();
});

}  // namespace

void useSimulatedTextRecognizer(SimulatedTextRecognizer recognizer) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().simulated = std::move(recognizer);
}

std::optional<SimulatedTextRecognizer> simulatedTextRecognizer(
    const TextRecognitionRequest* request) {
  std::lock_guard<std::mutex> lock(state().mutex);
  if (request) state().last = *request;
  return state().simulated;
}

std::optional<TextRecognitionRequest> lastTextRecognitionRequest() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().last;
}

}  // namespace vumo::platform::sim
