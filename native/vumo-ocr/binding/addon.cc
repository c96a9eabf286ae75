// The JavaScript face of text recognition: option reading, the Promise and its result.
#include <memory>

#include "recognize_text.h"
#include "vumo/napi/environment_end.h"
#include "vumo/napi/napi.h"

namespace vumo::ocr {
namespace {

using napi::throwError;

// Used only in error messages, so a failure names the option and its field.
constexpr const char* kOptionsType = "RecognizeOptions";

// Builds messages such as "Failed to get Array length on RecognizeOptions.languages", with the
// status name passed along. Callers rely on it never returning.
[[noreturn]] void failField(napi_env env, const std::string& message, napi_status status,
                            const char* field) {
  throwError(env, message + " on " + kOptionsType + "." + field, napi::statusName(status));
}

// A copy of the image Buffer's bytes; the Buffer is referenced only while it is read.
std::vector<uint8_t> readImage(napi_env env, napi_value value) {
  // The reference is held only while the value is checked and its pointer is read. It is deleted
  // before any throw, so a failing field leaves no reference behind.
  napi_ref ref = nullptr;
  napi_status status = napi_create_reference(env, value, 1, &ref);
  if (status != napi_ok) failField(env, "Failed to create reference from Buffer", status, "image");
  bool isBuffer = false;
  status = napi_is_buffer(env, value, &isBuffer);
  // A value that isn't a Buffer is turned into napi_invalid_arg, so it is reported with the same
  // message as a failed read.
  if (status == napi_ok && !isBuffer) status = napi_invalid_arg;
  void* data = nullptr;
  size_t size = 0;
  if (status == napi_ok) status = napi_get_buffer_info(env, value, &data, &size);
  napi_delete_reference(env, ref);
  if (status != napi_ok) failField(env, "Failed to get Buffer pointer and length", status, "image");
  // An empty copy stands for a size out of bounds; validation rejects it once every field is read.
  if (size == 0 || size > kMaxImageBytes) return {};
  const auto* bytes = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(bytes, bytes + size);
}

// Stops at the first element that can't be read or converted to a string, naming its index. An
// empty array returns an empty vector, which the caller rejects.
std::vector<std::string> readLanguages(napi_env env, napi_value array) {
  uint32_t length = 0;
  napi_status status = napi_get_array_length(env, array, &length);
  if (status != napi_ok) failField(env, "Failed to get Array length", status, "languages");
  std::vector<std::string> languages;
  for (uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    status = napi_get_element(env, array, i, &element);
    if (status != napi_ok) {
      failField(env, "Failed to get element with index `" + std::to_string(i) + "`", status,
                "languages");
    }
    std::string tag;
    if (auto failure = napi::tryConvert(env, element, tag)) {
      failField(env, failure->message + " at index " + std::to_string(i), failure->status,
                "languages");
    }
    languages.push_back(std::move(tag));
  }
  return languages;
}

// Each line becomes a plain object with its text, plus confidence and box values as JavaScript
// numbers.
napi_value lineObject(napi_env env, const TextLine& line) {
  napi_value text, confidence, x, y, width, height;
  napi::check(env, napi_create_string_utf8(env, line.text.data(), line.text.size(), &text),
              "Failed to create object");
  napi::check(env, napi_create_double(env, line.confidence, &confidence),
              "Failed to create object");
  napi::check(env, napi_create_double(env, line.x, &x), "Failed to create object");
  napi::check(env, napi_create_double(env, line.y, &y), "Failed to create object");
  napi::check(env, napi_create_double(env, line.width, &width), "Failed to create object");
  napi::check(env, napi_create_double(env, line.height, &height), "Failed to create object");
  return napi::plainObject(env, {{"text", text},
                                 {"confidence", confidence},
                                 {"x", x},
                                 {"y", y},
                                 {"width", width},
                                 {"height", height}});
}

// Settles the recognition's Promise on the JavaScript thread.
napi::PromiseTask::Outcome complete_recognition(Napi::Env env, RecognizeTask& task) {
  using Task = napi::PromiseTask;
  // An error string rejects with code GenericFailure. An outcome holding neither alternative is
  // rejected below as well. Only a RecognizeResult resolves, as { lines, language }.
  if (auto* error = std::get_if<std::string>(&task.outcome)) {
    return Task::reject(napi::errorWithCode(env, *error, "GenericFailure").Value());
  }
  auto* result = std::get_if<RecognizeResult>(&task.outcome);
  if (result == nullptr) {
    return Task::reject(
        napi::errorWithCode(env, "recognition produced no result", "GenericFailure").Value());
  }
  napi_value lines = nullptr;
  napi::check(env, napi_create_array_with_length(env, result->lines.size(), &lines),
              "Failed to create object");
  // The array is created with its final length, and each line is stored at its index cast to
  // uint32_t.
  for (size_t i = 0; i < result->lines.size(); ++i) {
    napi::check(
        env,
        napi_set_element(env, lines, static_cast<uint32_t>(i), lineObject(env, result->lines[i])),
        "Failed to set element with index `" + std::to_string(i) + "`");
  }
  napi_value language = nullptr;
  napi::check(
      env,
      napi_create_string_utf8(env, result->language.data(), result->language.size(), &language),
      "Failed to create object");
  return Task::resolve(
      Napi::Value(env, napi::plainObject(env, {{"lines", lines}, {"language", language}})));
}

// A recognition with the watch that stops it should its environment end first: the host waits
// for it before it lets the environment go.
struct Recognition {
  // The task and its watch are kept together until settle, so the watch's `ended` state stays
  // valid while the worker reads it through task.cancelled.
  RecognizeTask task;
  std::unique_ptr<napi::EndWatch> watch;
};

void recognize(Recognition& recognition) { recognize_text_worker(recognition.task); }

napi::PromiseTask::Outcome settle(Napi::Env env, Recognition& recognition) {
  return complete_recognition(env, recognition.task);
}

// Because the language query yields an empty list on failure, a failing query also reports false.
Napi::Value available(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), !supported_recognition_languages().empty());
}

Napi::Value recognizeText(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // Options come from the first argument, and "image" must be present.
  napi::OptionObject options(napi::arg(info, 0), kOptionsType);
  napi_value image = options.get("image");
  if (image == nullptr) throwError(env, "Missing field `image`", "InvalidArg");
  RecognizeTask task;
  task.image = readImage(env, image);
  std::optional<std::vector<std::string>> languages;
  if (napi_value value = options.get("languages")) languages = readLanguages(env, value);
  // Language correction defaults to true when the field is absent.
  task.correctLanguage = options.optional<bool>("correctLanguage").value_or(true);

  // Validation runs only once every field is read. An explicitly empty languages array throws. The
  // default of zh-Hans and en-US applies only when the field is absent.
  if (task.image.empty()) throwError(env, "image must be non-empty and at most 64 MiB");
  if (languages && languages->empty()) throwError(env, "languages must be non-empty");
  task.languages = languages ? std::move(*languages) : std::vector<std::string>{"zh-Hans", "en-US"};
  Recognition recognition{std::move(task), std::make_unique<napi::EndWatch>(env)};
  // The request is given the watch's ended state as its cancellation, so a recognition can stop
  // when the environment ends.
  recognition.task.cancelled = recognition.watch->ended();
  // recognize runs on the worker, and settle later runs on the JavaScript thread to resolve or
  // reject the returned Promise.
  return napi::queuePromiseTask(env, napi::taskWork(std::move(recognition), recognize, settle),
                                "recognize_text");
}

void init(Napi::Env env, Napi::Object exports) {
  napi::exportFunction(env, exports, "available", "available", available);
  napi::exportFunction(env, exports, "recognizeText", "recognize_text", recognizeText);
  // The recognizer's idle-engine thread must not outlive an environment whose end may unload
  // this addon and the recognizer with it.
  napi_add_env_cleanup_hook(
      env, [](void*) { platform::stopTextRecognitionBackgroundWork(); }, nullptr);
}

}  // namespace
}  // namespace vumo::ocr

VUMO_NAPI_MODULE(vumo::ocr::init)
