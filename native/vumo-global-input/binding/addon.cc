// Module registration: the enums, refreshPermissions and the two classes, in this order.
#include <map>
#include <mutex>
#include <vector>

#include "classes.h"
#include "tapline/platform/macos/mod.h"

namespace vumo::global_input {
namespace {

// The pump threads of one environment.
struct Pumps {
  std::mutex mutex;
  tapline::Sender<tapline::Signal> ended_tx;
  tapline::Receiver<tapline::Signal> ended_rx;
  std::vector<tapline::ThreadHandle> threads;
};

struct PumpRegistry {
  std::mutex mutex;
  std::map<napi_env, Pumps*> byEnvironment;
};

PumpRegistry& pumpRegistry() {
  static auto* registry = new PumpRegistry();  // environments may end while the process exits
  return *registry;
}

// Ends the environment's pumps and joins them. A pump may be the last holder of the runtime
// and join its threads on the way out, so they end before this returns too.
void endPumps(void* data) {
  auto* pumps = static_cast<Pumps*>(data);
  {
    std::lock_guard<std::mutex> lock(pumpRegistry().mutex);
    std::erase_if(pumpRegistry().byEnvironment,
                  [&](const auto& entry) { return entry.second == pumps; });
  }
  std::vector<tapline::ThreadHandle> threads;
  {
    std::lock_guard<std::mutex> lock(pumps->mutex);
    pumps->ended_tx.reset();
    threads.swap(pumps->threads);
  }
  for (tapline::ThreadHandle& thread : threads) thread.join();
  delete pumps;
}

void trackPumps(napi_env env) {
  auto* pumps = new Pumps();
  auto [tx, rx] = tapline::channel<tapline::Signal>();
  pumps->ended_tx = std::move(tx);
  pumps->ended_rx = std::move(rx);
  if (napi_add_env_cleanup_hook(env, endPumps, pumps) != napi_ok) {
    delete pumps;
    napi::throwError(env, "Failed to add environment cleanup hook");
  }
  std::lock_guard<std::mutex> lock(pumpRegistry().mutex);
  pumpRegistry().byEnvironment[env] = pumps;
}

Napi::Value refreshPermissions(const Napi::CallbackInfo& info) {
  tapline::refresh_permissions();
  return info.Env().Undefined();
}

void init(Napi::Env env, Napi::Object exports) {
  trackPumps(env);
  napi::defineStringEnum(env, exports, "Suppression", {{"Swallow", "swallow"}, {"Pass", "pass"}});
  napi::defineStringEnum(env, exports, "HotkeyStatus",
                         {{"Running", "running"}, {"Silent", "silent"}, {"Cooldown", "cooldown"}});
  napi::exportFunction(env, exports, "refreshPermissions", "refresh_permissions",
                       refreshPermissions);
  defineRecording(env, exports);
  defineHotkeyBinding(env, exports);
}

}  // namespace

void startPump(napi_env env, std::function<void(tapline::Receiver<tapline::Signal> ended)> body) {
  Pumps* pumps = nullptr;
  {
    std::lock_guard<std::mutex> lock(pumpRegistry().mutex);
    auto found = pumpRegistry().byEnvironment.find(env);
    if (found != pumpRegistry().byEnvironment.end()) pumps = found->second;
  }
  if (!pumps) napi::throwError(env, "environment is ending");
  std::lock_guard<std::mutex> lock(pumps->mutex);
  // Pumps that ended by themselves are joined here, so the list stays as long as the live ones.
  std::erase_if(pumps->threads, [](tapline::ThreadHandle& thread) {
    if (!thread.finished()) return false;
    thread.join();
    return true;
  });
  // Room first: a started thread must never be dropped unjoined for want of a slot.
  pumps->threads.reserve(pumps->threads.size() + 1);
  pumps->threads.push_back(tapline::ThreadHandle::spawn(
      nullptr, "spawn event pump thread",
      [body = std::move(body), ended = pumps->ended_rx]() mutable { body(std::move(ended)); }));
}

}  // namespace vumo::global_input

VUMO_NAPI_MODULE(vumo::global_input::init)
