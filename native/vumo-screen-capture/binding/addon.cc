// The JavaScript face of the screen capture: option reading, the Promise and its result.
#include <cstring>
#include <memory>

#include "capture_request.h"
#include "capture_worker.h"
#include "vumo/napi/napi.h"

namespace vumo::screen_capture {
namespace {

using napi::throwError;

// Names the options object in error messages, as in "... on CaptureRectOptions.excludeHandles".
constexpr const char* kOptionsType = "CaptureRectOptions";

// The handle Buffers of one call, referenced until the call returns.
class HandleBuffers {
 public:
  explicit HandleBuffers(napi_env env) : env_(env) {}
  HandleBuffers(const HandleBuffers&) = delete;
  HandleBuffers& operator=(const HandleBuffers&) = delete;
  // fail never returns; when it unwinds, the references already taken are still released here.
  ~HandleBuffers() {
    for (napi_ref ref : refs_) napi_delete_reference(env_, ref);
  }

  // Takes a strong reference to each element before checking it, so the Buffers stay alive until
  // the call returns. A non-Buffer element is folded into napi_invalid_arg and reported with the
  // same message as a failed info read. Only validity is checked here; views reads the pointers
  // later.
  void read(napi_value array) {
    uint32_t length = 0;
    napi_status status = napi_get_array_length(env_, array, &length);
    if (status != napi_ok) fail("Failed to get Array length", status);
    for (uint32_t i = 0; i < length; ++i) {
      napi_value element = nullptr;
      status = napi_get_element(env_, array, i, &element);
      if (status != napi_ok) {
        fail("Failed to get element with index `" + std::to_string(i) + "`", status);
      }
      napi_ref ref = nullptr;
      status = napi_create_reference(env_, element, 1, &ref);
      if (status != napi_ok) fail("Failed to create reference from Buffer", status);
      refs_.push_back(ref);
      bool isBuffer = false;
      status = napi_is_buffer(env_, element, &isBuffer);
      if (status == napi_ok && !isBuffer) status = napi_invalid_arg;
      void* data = nullptr;
      size_t size = 0;
      if (status == napi_ok) status = napi_get_buffer_info(env_, element, &data, &size);
      if (status != napi_ok) fail("Failed to get Buffer pointer and length", status);
    }
  }

  // Buffers shorter than a pointer, or holding a null one, stand for no window and are skipped.
  // Each Buffer is looked at afresh: a getter of a later element may have detached an earlier
  // one, whose old bytes then belong to someone else.
  std::vector<uintptr_t> views() const {
    std::vector<uintptr_t> views;
    for (napi_ref ref : refs_) {
      napi_value element = nullptr;
      void* data = nullptr;
      size_t size = 0;
      if (napi_get_reference_value(env_, ref, &element) != napi_ok || element == nullptr ||
          napi_get_buffer_info(env_, element, &data, &size) != napi_ok || data == nullptr ||
          size < 8) {
        continue;
      }
      uint64_t pointer = 0;
      // memcpy reads the first eight bytes in host byte order without assuming the Buffer's data
      // is aligned.
      std::memcpy(&pointer, data, sizeof pointer);
      if (pointer != 0) views.push_back(static_cast<uintptr_t>(pointer));
    }
    return views;
  }

 private:
  [[noreturn]] void fail(const std::string& message, napi_status status) {
    throwError(env_, message + " on " + kOptionsType + ".excludeHandles", napi::statusName(status));
  }

  napi_env env_;
  std::vector<napi_ref> refs_;
};

// Hands the bytes to the Buffer without copying; copies only when the host refuses external
// buffers.
napi_value pixelBuffer(napi_env env, std::vector<uint8_t> bytes) {
  napi_value buffer = nullptr;
  // The vector lives on the heap so that, once handed to the Buffer, the finalizer can delete it
  // through the hint when the Buffer is collected. An empty vector goes straight to the copy path
  // and gives a zero-length Buffer.
  auto owned = std::make_unique<std::vector<uint8_t>>(std::move(bytes));
  if (!owned->empty()) {
    napi_status status = napi_create_external_buffer(
        env, owned->size(), owned->data(),
        [](napi_env, void*, void* hint) { delete static_cast<std::vector<uint8_t>*>(hint); },
        owned.get(), &buffer);
    if (status == napi_ok) {
      // Ownership passes to the finalizer only on success; otherwise owned still frees the vector
      // after the copy below.
      owned.release();
      return buffer;
    }
  }
  void* copy = nullptr;
  napi::check(env, napi_create_buffer_copy(env, owned->size(), owned->data(), &copy, &buffer),
              "Failed to create object");
  return buffer;
}

// Settles the capture's Promise on the JavaScript thread.
napi::PromiseTask::Outcome complete_capture(Napi::Env env, CaptureRectTask& task) {
  using Task = napi::PromiseTask;
  // Both a capture error and an outcome left unset reject with code GenericFailure; only a
  // CaptureResult resolves.
  if (auto* error = std::get_if<CaptureError>(&task.outcome)) {
    return Task::reject(napi::errorWithCode(env, error->message, "GenericFailure").Value());
  }
  auto* result = std::get_if<CaptureResult>(&task.outcome);
  if (result == nullptr) {
    return Task::reject(
        napi::errorWithCode(env, "capture produced no result", "GenericFailure").Value());
  }
  napi_value width = nullptr;
  napi_value height = nullptr;
  napi::check(env, napi_create_uint32(env, result->width, &width), "Failed to create object");
  napi::check(env, napi_create_uint32(env, result->height, &height), "Failed to create object");
  // The pixel bytes are moved out, leaving the task's vector empty.
  napi_value data = pixelBuffer(env, std::move(result->data));
  return Task::resolve(Napi::Value(
      env, napi::plainObject(env, {{"width", width}, {"height", height}, {"data", data}})));
}

Napi::Value available(const Napi::CallbackInfo& info) {
  // Reports the backend choice, which rereads the environment and the system version on each call.
  return Napi::Boolean::New(info.Env(), prefers_screen_capture_kit());
}

Napi::Value captureRect(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  napi::OptionObject options(napi::arg(info, 0), kOptionsType);
  CaptureRectTask task;
  task.displayId = options.required<uint32_t>("displayId");
  task.x = options.required<int32_t>("x");
  task.y = options.required<int32_t>("y");
  task.width = options.required<uint32_t>("width");
  task.height = options.required<uint32_t>("height");
  task.displayWidth = options.required<uint32_t>("displayWidth");
  task.displayHeight = options.required<uint32_t>("displayHeight");
  task.scaleFactor = options.required<double>("scaleFactor");
  task.originX = options.required<double>("originX");
  task.originY = options.required<double>("originY");
  // The handles object lasts through the checks and the queuing, keeping every Buffer referenced
  // until captureRect returns.
  HandleBuffers handles(env);
  if (napi_value excludeHandles = options.get("excludeHandles")) handles.read(excludeHandles);

  if (task.width == 0 || task.height == 0) throwError(env, "capture rect must be non-empty");
  // Written as !(s > 0) so that NaN is rejected along with zero and negatives.
  if (!(task.scaleFactor > 0)) throwError(env, "scale factor must be positive");
  // clamp_rect needs non-zero display bounds, so they are checked before queuing.
  if (task.displayWidth == 0 || task.displayHeight == 0) {
    throwError(env, "display bounds must be non-empty");
  }
  // The view pointers are read last, after every option getter has run.
  task.excludeViews = handles.views();
  // capture_rect_worker fills task.outcome; complete_capture then turns it into the Promise's
  // result.
  return napi::queuePromiseTask(
      env, napi::taskWork(std::move(task), capture_rect_worker, complete_capture), "capture_rect");
}

void init(Napi::Env env, Napi::Object exports) {
  napi::bindMainQueue(env);
  napi::exportFunction(env, exports, "available", "available", available);
  napi::exportFunction(env, exports, "captureRect", "capture_rect", captureRect);
}

}  // namespace
}  // namespace vumo::screen_capture

VUMO_NAPI_MODULE(vumo::screen_capture::init)
