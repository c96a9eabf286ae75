// Test kit: the simulated text recognizer.
#include "vumo/platform/text_recognition.h"

#include "testkit.h"

namespace vumo::testkit {
namespace {

namespace p = vumo::platform;
using napi::convert;
using napi::OptionObject;

// useSimulatedTextRecognizer({supportedLanguages?: string[] | null, failure?: string,
//   observations?: [{candidates: [{string, confidence}], x, y, width, height}]})
// supportedLanguages null (or absent) makes the query fail.
Napi::Value useSimulatedTextRecognizer(const Napi::CallbackInfo& info) {
  // The whole recognizer is built locally and handed over in one call at the end.
  OptionObject options(info[0], "SimulatedTextRecognizer");
  p::sim::SimulatedTextRecognizer recognizer;
  // get yields a null handle when the key is absent, so both absent and JS null leave
  // supportedLanguages untouched.
  napi_value supported = options.get("supportedLanguages");
  if (supported && !Napi::Value(info.Env(), supported).IsNull()) {
    recognizer.supportedLanguages =
        convert<std::vector<std::string>>(Napi::Value(info.Env(), supported));
  }
  // failure stays an empty optional when left out.
  recognizer.failure = options.optional<std::string>("failure");
  // Without `observations` the recognizer has no observations.
  if (napi_value list = options.get("observations")) {
    Napi::Array observations = Napi::Value(info.Env(), list).As<Napi::Array>();
    for (uint32_t i = 0; i < observations.Length(); ++i) {
      OptionObject item(observations.Get(i), "RecognizedTextObservation");
      p::RecognizedTextObservation observation;
      napi_value candidateList = item.get("candidates");
      // A missing `candidates` gives an empty array, so the observation has no candidates, but its
      // bounding box is still required.
      Napi::Array candidates = candidateList
                                   ? Napi::Value(info.Env(), candidateList).As<Napi::Array>()
                                   : Napi::Array::New(info.Env());
      for (uint32_t k = 0; k < candidates.Length(); ++k) {
        OptionObject candidate(candidates.Get(k), "RecognizedText");
        // Confidence is read as a double and narrowed to float.
        observation.candidates.push_back(
            {candidate.required<std::string>("string"),
             static_cast<float>(candidate.required<double>("confidence"))});
      }
      observation.boundingBox = {item.required<double>("x"), item.required<double>("y"),
                                 item.required<double>("width"), item.required<double>("height")};
      recognizer.observations.push_back(std::move(observation));
    }
  }
  // The recognizer is moved into the simulator, so it is not used after this call.
  p::sim::useSimulatedTextRecognizer(std::move(recognizer));
  return info.Env().Undefined();
}

// The last request as {recognitionLevel, usesLanguageCorrection, automaticallyDetectsLanguage,
// recognitionLanguages}, or null.
Napi::Value lastTextRecognitionRequest(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto request = p::sim::lastTextRecognitionRequest();
  // Returns null when the simulator has recorded no request.
  if (!request) return env.Null();
  Napi::Object out = Napi::Object::New(env);
  out.Set("recognitionLevel", request->recognitionLevel);
  out.Set("usesLanguageCorrection", request->usesLanguageCorrection);
  out.Set("automaticallyDetectsLanguage", request->automaticallyDetectsLanguage);
  // The array is created at its final length and filled by index, keeping the languages in order.
  Napi::Array languages = Napi::Array::New(env, request->recognitionLanguages.size());
  for (size_t i = 0; i < request->recognitionLanguages.size(); ++i) {
    languages.Set(static_cast<uint32_t>(i), request->recognitionLanguages[i]);
  }
  out.Set("recognitionLanguages", languages);
  return out;
}

Registrar registrar([](Napi::Env env, Napi::Object exports) {
  napi::exportFunction(env, exports, "useSimulatedTextRecognizer", "use_simulated_text_recognizer",
                       useSimulatedTextRecognizer);
  napi::exportFunction(env, exports, "lastTextRecognitionRequest", "last_text_recognition_request",
                       lastTextRecognitionRequest);
});

}  // namespace
}  // namespace vumo::testkit
