// vumo-file-manager-selection: the Finder's foreground state and its selected paths, for the
// JavaScript host.
#include "../src/lib.h"
#include "../src/macos.h"
#include "vumo/napi/instance.h"
#include "vumo/napi/napi.h"

namespace {

using namespace vumo::napi;
using namespace vumo_file_manager_selection;

// The class name, type name and type tag are passed together to newInstance, borrowExclusive and
// recoverInstance, so the three must stay paired for an object made by foregroundFileManager to be
// recovered later.
constexpr const char* kClassName = "FileManagerForeground";
constexpr const char* kTypeName = "vumo_file_manager_selection::FileManagerForeground";
constexpr napi_type_tag kForegroundTag = {0x6f1d2c8a4b7e4e13ULL, 0x9a05c3d7e2b84f61ULL};

// Gives null when the Finder is not frontmost; otherwise it wraps the Finder's pid at this moment,
// with readDeadlineMs and needsKeylessPresent left at their struct defaults.
Napi::Value foregroundFileManager(const Napi::CallbackInfo& info) {
  auto pid = frontmost_finder_pid();
  if (!pid) return info.Env().Null();
  return newInstance(info.Env(), kClassName, kTypeName, kForegroundTag,
                     FileManagerForeground{.pid = *pid});
}

// Getters on the class prototype that read fields of the wrapped record; nothing here sets those
// fields, so the host sees their defaults.
Napi::Value needsKeylessPresent(const Napi::CallbackInfo& info) {
  auto record =
      borrowExclusive<FileManagerForeground>(info.Env(), info.This(), kClassName, kForegroundTag);
  return Napi::Boolean::New(info.Env(), record->needsKeylessPresent);
}

Napi::Value readDeadlineMs(const Napi::CallbackInfo& info) {
  auto record =
      borrowExclusive<FileManagerForeground>(info.Env(), info.This(), kClassName, kForegroundTag);
  return Napi::Number::New(info.Env(), record->readDeadlineMs);
}

// Runs one capture on the worker through execute, then builds the promise's value on the
// JavaScript thread in complete; result_ carries the outcome between the two.
class SelectionCaptureTask : public PromiseTask {
 public:
  SelectionCaptureTask(int32_t pid, uint32_t maxItems,
                       std::shared_ptr<ThreadsafeCallback> onPressed)
      : pid_(pid),
        maxItems_(maxItems),
        onPressed_(std::move(onPressed)),
        // Made here, so that the worker calls back without allocating, however short of memory.
        pressed_(ThreadsafeCallback::prepare(
            [](Napi::Env env, Napi::Function fn) { callWithUncaught(env, fn, {}); })) {}

  // capture_finder_selection calls this notify once per capture, so onPressed_ receives one
  // prepared call per task.
  void execute() override {
    // Dropped silently once the host has begun closing the function.
    result_ = capture_finder_selection(pid_, maxItems_, [this] { onPressed_->call(pressed_); });
  }

  // Produces { paths, folder?, diag? }, leaving folder or diag off the object when they are absent
  // rather than setting them to null.
  Outcome complete(Napi::Env env) override {
    Napi::Object out = Napi::Object::New(env);
    Napi::Array paths = Napi::Array::New(env, result_.paths.size());
    for (size_t i = 0; i < result_.paths.size(); ++i) {
      paths.Set(static_cast<uint32_t>(i), Napi::String::New(env, result_.paths[i]));
    }
    out.Set("paths", paths);
    if (result_.folder) out.Set("folder", *result_.folder);
    if (result_.diag) out.Set("diag", *result_.diag);
    return resolve(out);
  }

 private:
  int32_t pid_;
  uint32_t maxItems_;
  std::shared_ptr<ThreadsafeCallback> onPressed_;
  ThreadsafeCallback::PreparedCall pressed_;
  SelectionResult result_;
};

// Expects a FileManagerForeground instance, the item limit and a function, in that order; only the
// stored pid is kept, so the task does not hold the instance.
Napi::Value captureSelection(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  int32_t pid =
      recoverInstance<FileManagerForeground>(env, info[0], kClassName, kForegroundTag)->value.pid;
  uint32_t maxItems = convert<uint32_t>(info[1]);
  auto onPressed = ThreadsafeCallback::create(env, info[2], "capture_selection");
  return queuePromiseTask(env, std::make_unique<SelectionCaptureTask>(pid, maxItems, onPressed),
                          "capture_selection");
}

// Registers both functions and the FileManagerForeground class, with its accessors and no methods.
void init(Napi::Env env, Napi::Object exports) {
  exportFunction(env, exports, "captureSelection", "capture_selection", captureSelection);
  exportFunction(env, exports, "foregroundFileManager", "foreground_file_manager",
                 foregroundFileManager);
  Napi::Function cls = defineClass(env, exports, kClassName, {});
  defineAccessors(
      env, cls, {{"needsKeylessPresent", needsKeylessPresent}, {"readDeadlineMs", readDeadlineMs}});
}

}  // namespace

VUMO_NAPI_MODULE(init)
