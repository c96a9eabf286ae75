// The text recognizer of the Linux build, on Tesseract with Leptonica decoding the images.
#pragma once

#include "vumo/platform/text_recognition.h"

namespace vumo::platform::tesseract_recognizer {

std::optional<std::vector<std::string>> supportedLanguages(std::string* error);
bool perform(const TextRecognitionRequest& request, const uint8_t* data, size_t size,
             std::vector<RecognizedTextObservation>& results, std::string& errorDescription);

}  // namespace vumo::platform::tesseract_recognizer
