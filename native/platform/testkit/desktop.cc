// Test kit: the shared pieces of the simulated desktop (reset, trust, system version, running
// applications, windows and views) and the main queue.
#include "testkit.h"
#include "vumo/platform/accessibility.h"
#include "vumo/platform/appkit.h"
#include "vumo/platform/dispatch.h"
#include "vumo/platform/sim_control.h"
#include "vumo/platform/system.h"
#include "vumo/platform/workspace.h"

namespace vumo::testkit {
namespace {

namespace p = vumo::platform;
using napi::convert;
using napi::OptionObject;

// Views cross as numbers or bigints holding the pointer value.
uintptr_t viewValue(Napi::Value value) {
  // A bigint keeps all 64 bits of the pointer; a plain number is exact only up to 2^53 before the
  // cast truncates it to an integer.
  if (value.IsBigInt()) {
    bool lossless = false;
    return static_cast<uintptr_t>(value.As<Napi::BigInt>().Uint64Value(&lossless));
  }
  return static_cast<uintptr_t>(convert<double>(value));
}

Napi::Value resetDesktop(const Napi::CallbackInfo& info) {
  p::sim::resetDesktop();
  return info.Env().Undefined();
}

Napi::Value setAccessibilityTrusted(const Napi::CallbackInfo& info) {
  p::sim::setAccessibilityTrusted(convert<bool>(info[0]));
  return info.Env().Undefined();
}

Napi::Value setOperatingSystemVersion(const Napi::CallbackInfo& info) {
  // The third component defaults to 0 when only two arguments come, so (14, 2) gives {14, 2, 0}.
  p::sim::setOperatingSystemVersion({convert<int32_t>(info[0]), convert<int32_t>(info[1]),
                                     info.Length() > 2 ? convert<int32_t>(info[2]) : 0});
  return info.Env().Undefined();
}

// addRunningApplication({pid, bundleIdentifier?, localizedName?, bundlePath?})
Napi::Value addRunningApplication(const Napi::CallbackInfo& info) {
  OptionObject options(info[0], "RunningApplication");
  p::RunningApplication app;
  // Only pid is required; each missing string field becomes an empty string, not an absent value.
  app.processIdentifier = options.required<int32_t>("pid");
  app.bundleIdentifier = options.optional<std::string>("bundleIdentifier").value_or("");
  app.localizedName = options.optional<std::string>("localizedName").value_or("");
  app.bundlePath = options.optional<std::string>("bundlePath").value_or("");
  p::sim::addRunningApplication(app);
  return info.Env().Undefined();
}

Napi::Value terminateRunningApplication(const Napi::CallbackInfo& info) {
  p::sim::terminateRunningApplication(convert<int32_t>(info[0]));
  return info.Env().Undefined();
}

Napi::Value setFrontmostApplication(const Napi::CallbackInfo& info) {
  // null or undefined clears the frontmost application instead of naming a process.
  if (info[0].IsNull() || info[0].IsUndefined()) {
    p::sim::setFrontmostApplication(std::nullopt);
  } else {
    p::sim::setFrontmostApplication(convert<int32_t>(info[0]));
  }
  return info.Env().Undefined();
}

// addWindow({number, x, y, width, height, visible?, title?})
Napi::Value addWindow(const Napi::CallbackInfo& info) {
  OptionObject options(info[0], "WindowInfo");
  p::WindowInfo window;
  // The window number is required; every other field has a default.
  window.windowNumber = options.required<int64_t>("number");
  // Missing frame fields default to 0, so {number: 5} gives a zero-size frame at the origin.
  window.frame = {options.optional<double>("x").value_or(0),
                  options.optional<double>("y").value_or(0),
                  options.optional<double>("width").value_or(0),
                  options.optional<double>("height").value_or(0)};
  // Windows are visible unless the test says otherwise.
  window.visible = options.optional<bool>("visible").value_or(true);
  window.title = options.optional<std::string>("title").value_or("");
  p::sim::addWindow(window);
  return info.Env().Undefined();
}

// attachView(view, windowNumber | null)
Napi::Value attachView(const Napi::CallbackInfo& info) {
  std::optional<int64_t> number;
  // A null or undefined window number passes an empty optional, while a number names the window to
  // attach to.
  if (!info[1].IsNull() && !info[1].IsUndefined()) number = convert<int64_t>(info[1]);
  p::sim::attachView(viewValue(info[0]), number);
  return info.Env().Undefined();
}

// hopToMainQueue() -> Promise<{ran, onMainThread}>: a synchronous hop from another thread.
Napi::Value hopToMainQueue(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // Shared so the worker lambda and the threadsafe callback can both reach the deferred after this
  // function has returned.
  auto deferred = std::make_shared<Napi::Promise::Deferred>(env);
  // The hop finishes on another thread, and a promise may only be resolved on the JavaScript
  // thread, so the result goes back through a threadsafe callback.
  auto done = napi::ThreadsafeCallback::create(env, "hop_to_main_queue");
  auto settle = [done, deferred](bool ran, bool onMain) {
    // Runs later on the JavaScript thread, where it builds {ran, onMainThread} and resolves the
    // promise.
    done->call([deferred, ran, onMain](Napi::Env env, Napi::Function) {
      Napi::Object result = Napi::Object::New(env);
      result.Set("ran", ran);
      result.Set("onMainThread", onMain);
      deferred->Resolve(result);
    });
  };
  std::function<void()> hop = [settle] {
    bool onMain = false;
    // onMain is captured by reference and read only after runSync returns; ran reports whether the
    // block was run, onMain whether it ran on the main thread.
    bool ran = p::MainQueue::runSync([&] { onMain = p::isMainThread(); });
    settle(ran, onMain);
  };
  // When the global queue won't take the block, the promise still settles, as {ran: false,
  // onMainThread: false}, instead of hanging.
  if (!p::dispatchGlobalAsync(hop)) settle(false, false);  // no thread to hop from
  return deferred->Promise();
}

// failThreadStarts(): from now on the platform's global queue starts no thread. A process
// that has started none yet then has none at all.
Napi::Value failThreadStarts(const Napi::CallbackInfo& info) {
  // The replacement starter rejects every start; nothing in this file puts the old starter back,
  // so the change lasts for the rest of the process.
  p::setGlobalQueueThreadStarter([](std::function<void()>&) { return false; });
  return info.Env().Undefined();
}

Registrar registrar([](Napi::Env env, Napi::Object exports) {
  // The main queue is bound once, at module initialization, before any function is exported.
  napi::bindMainQueue(env);
  napi::exportFunction(env, exports, "resetDesktop", "reset_desktop", resetDesktop);
  napi::exportFunction(env, exports, "setAccessibilityTrusted", "set_accessibility_trusted",
                       setAccessibilityTrusted);
  napi::exportFunction(env, exports, "setOperatingSystemVersion", "set_operating_system_version",
                       setOperatingSystemVersion);
  napi::exportFunction(env, exports, "addRunningApplication", "add_running_application",
                       addRunningApplication);
  napi::exportFunction(env, exports, "terminateRunningApplication", "terminate_running_application",
                       terminateRunningApplication);
  napi::exportFunction(env, exports, "setFrontmostApplication", "set_frontmost_application",
                       setFrontmostApplication);
  napi::exportFunction(env, exports, "addWindow", "add_window", addWindow);
  napi::exportFunction(env, exports, "attachView", "attach_view", attachView);
  napi::exportFunction(env, exports, "hopToMainQueue", "hop_to_main_queue", hopToMainQueue);
  napi::exportFunction(env, exports, "failThreadStarts", "fail_thread_starts", failThreadStarts);
});

}  // namespace
}  // namespace vumo::testkit
