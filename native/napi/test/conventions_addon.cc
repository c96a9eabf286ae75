// Exercises every convention of the layer so that node tests can check the JavaScript side.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "vumo/napi/napi.h"

namespace {

using namespace vumo::napi;

// readColor returns these as the numbers 0 and 1.
enum class Color { Red, DarkBlue };

// Two distinct tags: makeThing's objects carry kThingTag, which poke checks for, and
// makeImpostor's objects carry kOtherTag.
constexpr napi_type_tag kThingTag = {0x51a3c2e49d0b4f11ULL, 0x8e2f7c6a1b9d3e05ULL};
constexpr napi_type_tag kOtherTag = {0x0123456789abcdefULL, 0xfedcba9876543210ULL};

struct Thing {
  int pokes = 0;
};

// count must be present as a uint32, while scale and label may be absent. The result echoes only
// the fields that were found, so a test can see that an absent option stays absent.
Napi::Value readOptions(const Napi::CallbackInfo& info) {
  OptionObject options(info[0], "TestOptions");
  auto count = options.required<uint32_t>("count");
  auto scale = options.optional<double>("scale");
  auto label = options.optional<std::string>("label");
  Napi::Object result = Napi::Object::New(info.Env());
  result.Set("count", count);
  if (scale) result.Set("scale", *scale);
  if (label) result.Set("label", *label);
  return result;
}

// Maps "red" to Color::Red and "darkBlue" to Color::DarkBlue. For example, "darkBlue" returns 1.
Napi::Value readColor(const Napi::CallbackInfo& info) {
  Color color =
      readEnum<Color>(info[0], "Color", {{"red", Color::Red}, {"darkBlue", Color::DarkBlue}});
  return Napi::Number::New(info.Env(), static_cast<int>(color));
}

Napi::Value makeThing(const Napi::CallbackInfo& info) {
  // With `true`, an exception is left pending first, so that the host refuses the construction.
  if (info.Length() > 0 && info[0].IsBoolean() && info[0].As<Napi::Boolean>().Value()) {
    napi_throw_error(info.Env(), nullptr, "pending");
  }
  return newInstance(info.Env(), "Thing", "conventions::Thing", kThingTag, Thing{});
}

Napi::Value makeImpostor(const Napi::CallbackInfo& info) {
  // Same class, wrapped with another tag: methods must refuse it.
  Napi::Object object = info.Env().Global().Get("Object").As<Napi::Function>().New({});
  // The finalizer passed to napi_wrap deletes this record when the object is collected.
  auto* record = new Wrapped<Thing>(Thing{});
  napi_wrap(
      info.Env(), object, record,
      [](napi_env, void* data, void*) { delete static_cast<Wrapped<Thing>*>(data); }, nullptr,
      nullptr);
  napi_type_tag_object(info.Env(), object, &kOtherTag);
  return object;
}

Napi::Value poke(const Napi::CallbackInfo& info) {
  // Each call adds one to the Thing's count and returns it, so the first poke on a new Thing
  // returns 1.
  auto thing = borrowExclusive<Thing>(info.Env(), info.This(), "Thing", kThingTag);
  thing->pokes += 1;
  if (info.Length() > 0 && info[0].IsFunction()) {
    // Re-entering a method while the borrow is held must be refused.
    info[0].As<Napi::Function>().Call(info.This(), {});
  }
  return Napi::Number::New(info.Env(), thing->pokes);
}

Napi::Value osError(const Napi::CallbackInfo& info) {
  // The argument must convert to int32.
  return Napi::String::New(info.Env(), osErrorDisplay(convert<int32_t>(info[0])));
}

class EchoTask : public PromiseTask {
 public:
  EchoTask(std::string text, bool fail) : text_(std::move(text)), fail_(fail) {}
  // For example, "hi" becomes "hi!".
  void execute() override { result_ = text_ + "!"; }
  Outcome complete(Napi::Env env) override {
    // When fail is set, the Promise is rejected with an error whose code is ENOENT; otherwise it
    // resolves with the text built by execute.
    if (fail_) return reject(errorWithCode(env, "echo failed", "ENOENT").Value());
    return resolve(Napi::String::New(env, result_));
  }

 private:
  std::string text_;
  bool fail_;
  std::string result_;
};

Napi::Value echoLater(const Napi::CallbackInfo& info) {
  auto text = convert<std::string>(info[0]);
  // fail is set only when a second argument is given and it converts to true.
  bool fail = info.Length() > 1 && convert<bool>(info[1]);
  return queuePromiseTask(info.Env(), std::make_unique<EchoTask>(text, fail), "echo_later");
}

// A plain task value run by taskWork and settled as a literal-like object.
struct MeasureTask {
  std::string text;
  size_t length = 0;
};

// size() counts UTF-8 bytes, not characters, so "é" measures 2.
void measure(MeasureTask& task) { task.length = task.text.size(); }

// Resolves with an object holding both the text and its measured length.
PromiseTask::Outcome settleMeasure(Napi::Env env, MeasureTask& task) {
  return PromiseTask::resolve(Napi::Value(
      env,
      plainObject(env, {{"text", Napi::String::New(env, task.text)},
                        {"length", Napi::Number::New(env, static_cast<double>(task.length))}})));
}

Napi::Value measureLater(const Napi::CallbackInfo& info) {
  MeasureTask task{convert<std::string>(info[0])};
  return queuePromiseTask(info.Env(), taskWork(std::move(task), measure, settleMeasure),
                          "measure_later");
}

// A task whose settlement cannot be built: the Promise must still settle.
class ThrowingCompleteTask : public PromiseTask {
 public:
  void execute() override {}
  // Throws instead of returning an Outcome.
  Outcome complete(Napi::Env env) override { throwError(env, "settling failed", "InvalidArg"); }
};

Napi::Value failInComplete(const Napi::CallbackInfo& info) {
  return queuePromiseTask(info.Env(), std::make_unique<ThrowingCompleteTask>(), "fail_in_complete");
}

// Holding the worker pool busy makes a later queued task cancellable.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
};
// One gate is shared by every BlockTask.
Gate gate;

class BlockTask : public PromiseTask {
 public:
  void execute() override {
    std::unique_lock<std::mutex> lock(gate.mutex);
    // Blocks until unblockPool sets open, keeping this task's thread occupied.
    gate.cv.wait(lock, [] { return gate.open; });
  }
  Outcome complete(Napi::Env env) override { return resolve(env.Undefined()); }
};

Napi::Value blockPool(const Napi::CallbackInfo& info) {
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    // The gate is closed again before queuing, so that the new tasks block.
    gate.open = false;
  }
  // Queues n BlockTasks and returns an array of their Promises.
  uint32_t n = convert<uint32_t>(info[0]);
  Napi::Array promises = Napi::Array::New(info.Env(), n);
  for (uint32_t i = 0; i < n; ++i) {
    promises.Set(i, queuePromiseTask(info.Env(), std::make_unique<BlockTask>(), "block"));
  }
  return promises;
}

Napi::Value unblockPool(const Napi::CallbackInfo& info) {
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.open = true;
  }
  // Wakes every blocked task after the lock is released.
  gate.cv.notify_all();
  return info.Env().Undefined();
}

// Queues a task and cancels it at once: with the pool busy it never starts.
Napi::Value queueAndCancel(const Napi::CallbackInfo& info) {
  struct Never : PromiseTask {
    void execute() override {}
    Outcome complete(Napi::Env env) override { return resolve(env.Undefined()); }
  };
  napi_async_work work = nullptr;
  // The last argument receives the async work handle, so it can be cancelled below.
  Napi::Value promise = queuePromiseTask(info.Env(), std::make_unique<Never>(), "never", &work);
  // Cancelling fails once the work has started, and check then throws.
  check(info.Env(), napi_cancel_async_work(info.Env(), work), "Cancel async work failed");
  return promise;
}

Napi::Value callLater(const Napi::CallbackInfo& info) {
  // Wraps the function passed as the first argument.
  auto callback = ThreadsafeCallback::create(info.Env(), info[0], "call_later");
  std::string text = convert<std::string>(info[1]);
  // The detached thread captures copies of the shared callback and the text, and calls the
  // callback from off the JavaScript thread.
  std::thread([callback, text] {
    callback->call([text](Napi::Env env, Napi::Function fn) {
      callWithUncaught(env, fn, {Napi::String::New(env, text)});
    });
  }).detach();
  return info.Env().Undefined();
}

// A job whose callback is no function: the call fails without an exception of its own.
Napi::Value callNonFunctionLater(const Napi::CallbackInfo& info) {
  // Made without any JavaScript function.
  auto callback = ThreadsafeCallback::create(info.Env(), "call_non_function_later");
  callback->call([](Napi::Env env, Napi::Function) {
    callWithUncaught(env, Napi::Function(env, Napi::Number::New(env, 1)), {});
  });
  return info.Env().Undefined();
}

void init(Napi::Env env, Napi::Object exports) {
  exportFunction(env, exports, "readOptions", "read_options", readOptions);
  exportFunction(env, exports, "readColor", "read_color", readColor);
  // Exports Color as {Red: "red", DarkBlue: "darkBlue"}, the same strings readColor accepts.
  defineStringEnum(env, exports, "Color", {{"Red", "red"}, {"DarkBlue", "darkBlue"}});
  // Thing's only method is poke.
  defineClass(env, exports, "Thing", {{"poke", poke}});
  exportFunction(env, exports, "makeThing", "make_thing", makeThing);
  exportFunction(env, exports, "makeImpostor", "make_impostor", makeImpostor);
  exportFunction(env, exports, "osError", "os_error", osError);
  exportFunction(env, exports, "echoLater", "echo_later", echoLater);
  exportFunction(env, exports, "failInComplete", "fail_in_complete", failInComplete);
  exportFunction(env, exports, "measureLater", "measure_later", measureLater);
  exportFunction(env, exports, "blockPool", "block_pool", blockPool);
  exportFunction(env, exports, "unblockPool", "unblock_pool", unblockPool);
  exportFunction(env, exports, "queueAndCancel", "queue_and_cancel", queueAndCancel);
  exportFunction(env, exports, "callLater", "call_later", callLater);
  exportFunction(env, exports, "callNonFunctionLater", "call_non_function_later",
                 callNonFunctionLater);
}

}  // namespace

VUMO_NAPI_MODULE(init)
