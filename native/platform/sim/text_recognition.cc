// The text recognizer in force: the real one, or a simulated one with canned answers that tests
// put in its place.
#include "vumo/platform/text_recognition.h"

#include <mutex>

#include "../posix/tesseract.h"
#include "vumo/platform/sim_control.h"

namespace vumo::platform {
namespace {

struct State {
  std::mutex mutex;
  std::optional<sim::SimulatedTextRecognizer> simulated;
  std::optional<TextRecognitionRequest> last;
};

State& state() {
  static auto* s = new State();
  return *s;
}

sim::ResetRegistrar reset([] {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().simulated.reset();
  state().last.reset();
});

}  // namespace

std::optional<std::vector<std::string>> supportedRecognitionLanguages(int recognitionLevel,
                                                                      std::string* error) {
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (state().simulated) {
      if (!state().simulated->supportedLanguages && error) {
        *error = "The supported languages could not be determined";
      }
      return state().simulated->supportedLanguages;
    }
  }
  return tesseract_recognizer::supportedLanguages(error);
}

bool performTextRecognition(const TextRecognitionRequest& request, const uint8_t* data, size_t size,
                            std::vector<RecognizedTextObservation>& results,
                            std::string& errorDescription) {
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().last = request;
    if (auto& simulated = state().simulated) {
      if (simulated->failure) {
        errorDescription = *simulated->failure;
        return false;
      }
      results = simulated->observations;
      return true;
    }
  }
  return tesseract_recognizer::perform(request, data, size, results, errorDescription);
}

void stopTextRecognitionBackgroundWork() { tesseract_recognizer::stopIdleThreads(); }

void sim::useSimulatedTextRecognizer(SimulatedTextRecognizer recognizer) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().simulated = std::move(recognizer);
}

std::optional<TextRecognitionRequest> sim::lastTextRecognitionRequest() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().last;
}

}  // namespace vumo::platform
