// The text recognizer in force: the simulated one when a test has put it in place, otherwise
// Tesseract. Built into the recognizer's library, which vumo-ocr alone loads.
#include "vumo/platform/text_recognition.h"

#include "tesseract.h"

namespace vumo::platform {

std::optional<std::vector<std::string>> supportedRecognitionLanguages(int recognitionLevel,
                                                                      std::string* error) {
  if (auto simulated = sim::simulatedTextRecognizer(nullptr)) {
    if (!simulated->supportedLanguages && error) {
      *error = "The supported languages could not be determined";
    }
    return simulated->supportedLanguages;
  }
  return tesseract_recognizer::supportedLanguages(error);
}

bool performTextRecognition(const TextRecognitionRequest& request, const uint8_t* data, size_t size,
                            std::vector<RecognizedTextObservation>& results,
                            std::string& errorDescription) {
  if (auto simulated = sim::simulatedTextRecognizer(&request)) {
    if (simulated->failure) {
      errorDescription = *simulated->failure;
      return false;
    }
    results = std::move(simulated->observations);
    return true;
  }
  return tesseract_recognizer::perform(request, data, size, results, errorDescription);
}

void stopTextRecognitionBackgroundWork() { tesseract_recognizer::stopIdleThreads(); }

}  // namespace vumo::platform
