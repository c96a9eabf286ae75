// JavaScript surface of vumo-archive: argument checks on the JavaScript thread, the extraction
// as async work, and the result object or rejection error built on completion.
#include <memory>
#include <string>
#include <utility>

#include "extract_task.h"
#include "vumo/napi/environment_end.h"
#include "vumo/napi/napi.h"

namespace {

using vumo::archive::ExtractSuccess;
using vumo::archive::ExtractTask;
using vumo::archive::IoError;
using vumo::archive::ioKindName;
using namespace vumo::napi;

constexpr napi_property_attributes kResultProperty =
    static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);

// The display text of a failure: the system's description for an OS error, else the message.
std::string displayText(const IoError& error) {
  if (auto code = error.osCode()) return osErrorDisplay(*code);
  return error.message();
}

Napi::Value resultObject(Napi::Env env, const ExtractSuccess& success) {
  Napi::Number durationMs = Napi::Number::New(env, success.durationMs);
  napi_value entries = nullptr;
  check(env, napi_create_int32(env, static_cast<int32_t>(success.entries), &entries),
        "Failed to create int32");
  Napi::Object result = Napi::Object::New(env);
  result.DefineProperties({
      Napi::PropertyDescriptor::Value("durationMs", durationMs, kResultProperty),
      Napi::PropertyDescriptor::Value("entries", Napi::Value(env, entries), kResultProperty),
  });
  return result;
}

Napi::Value rejectionError(Napi::Env env, const IoError& failure) {
  Napi::Error error = errorWithCode(env, displayText(failure), "GenericFailure");
  IoError::Innermost innermost = failure.innermost();
  error.Set("code", Napi::String::New(env, "ArchiveExtractionFailed"));
  error.Set("ioKind", Napi::String::New(env, ioKindName(innermost.kind)));
  if (innermost.osCode) error.Set("osCode", Napi::Number::New(env, *innermost.osCode));
  return error.Value();
}

// The extraction with the watch that stops it should its environment end first: the host waits
// for work in flight before it lets an environment go (a worker's termination, the process's
// exit), so the work must end soon after.
class ExtractWork : public PromiseTask {
 public:
  ExtractWork(ExtractTask task, std::unique_ptr<EndWatch> watch)
      : watch_(std::move(watch)), task_(std::move(task)) {}

  void execute() override { task_.compute(); }

  Outcome complete(Napi::Env env) override {
    try {
      if (const auto* success = std::get_if<ExtractSuccess>(&task_.outcome())) {
        return resolve(resultObject(env, *success));
      }
      if (const auto* failure = std::get_if<IoError>(&task_.outcome())) {
        return reject(rejectionError(env, *failure));
      }
      return reject(errorWithCode(env, "extraction did not run", "GenericFailure").Value());
    } catch (const Napi::Error& hostFailure) {
      // A host call failed while the settlement value was built: reject with that failure.
      return reject(hostFailure.Value());
    }
  }

 private:
  std::unique_ptr<EndWatch> watch_;
  ExtractTask task_;
};

Napi::Value extractTarGz(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string archivePath = convert<std::string>(info[0]);
  std::string destination = convert<std::string>(info[1]);

  double fileWorkers = 2;
  napi_valuetype optionsType;
  napi_status status = napi_typeof(env, info[2], &optionsType);
  if (status != napi_ok) {
    throwError(env, "Failed to convert napi value into an optional value", statusName(status));
  }
  if (optionsType != napi_undefined && optionsType != napi_null) {
    OptionObject options(info[2], "ExtractOptions");
    if (auto value = options.optional<double>("fileWorkers")) fileWorkers = *value;
  }
  if (fileWorkers != 1.0 && fileWorkers != 2.0) {
    throwError(env, "fileWorkers must be 1 or 2", "InvalidArg");
  }
  if (archivePath.empty() || destination.empty()) {
    throwError(env, "archive and destination must be non-empty paths", "InvalidArg");
  }

  auto watch = std::make_unique<EndWatch>(env);
  ExtractTask task(std::move(archivePath), std::move(destination),
                   static_cast<uint64_t>(fileWorkers), watch->ended());
  return queuePromiseTask(env, std::make_unique<ExtractWork>(std::move(task), std::move(watch)),
                          "extract_tar_gz");
}

void init(Napi::Env env, Napi::Object exports) {
  exportFunction(env, exports, "extractTarGz", "extract_tar_gz", extractTarGz);
  // Named for the work record; JavaScript can neither construct nor receive one.
  defineClass(env, exports, "ExtractTask", {});
}

}  // namespace

VUMO_NAPI_MODULE(init)
