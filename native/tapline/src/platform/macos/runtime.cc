// The runtime record, its registry, the dispatcher and the thread helpers.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <system_error>

#include "tapline/platform/macos/mod.h"
#include "tapline/platform/macos/supervisor.h"
#include "vumo/platform/thread_name.h"

namespace tapline {

std::atomic<uint32_t> active_recordings{0};

RuntimeRegistry& runtime_registry() {
  // Never destroyed: a runtime may still end while the process exits.
  static auto* registry = new RuntimeRegistry();
  return *registry;
}

bool Dispatcher::dispatch(const KeyEvent& event) {
  for (;;) {
    RecvResult<HandlerEntry> next = registrations_.tryRecv();
    if (next.status != RecvStatus::kValue) break;
    entries_.push_back(std::move(*next.value));
  }
  std::erase_if(entries_, [](const HandlerEntry& entry) { return entry.owner.expired(); });
  bool swallow = false;
  for (HandlerEntry& entry : entries_) swallow |= entry.handler->handle(event);
  return swallow;
}

ThreadHandle ThreadHandle::spawn(const char* name, const char* fatal_message,
                                 std::function<void()> body) {
  ThreadHandle handle;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  handle.finished_ = finished;
  // The thread names itself (the system only lets a thread name itself) and spawn waits for
  // that, so the name is in place before anyone looks.
  std::promise<void> named;
  std::future<void> namedDone = named.get_future();
  try {
    handle.thread_ =
        std::thread([finished, body = std::move(body), thread_name = std::string(name ? name : ""),
                     named = std::move(named)]() mutable {
          if (!thread_name.empty()) vumo::platform::setCurrentThreadName(thread_name);
          named.set_value();
          try {
            body();
          } catch (...) {
            // A thread short of memory ends early; what it owned is let go as it unwinds
            // (channels disconnect, so whoever waits on it learns it ended).
          }
          finished->store(true);
        });
  } catch (const std::exception&) {
    // No thread (std::system_error) or no memory to start one (std::bad_alloc).
    std::fputs(fatal_message, stderr);
    std::fputc('\n', stderr);
    std::abort();
  }
  namedDone.wait();
  return handle;
}

void take_tap_port(TapCell& cell) {
  vumo::platform::EventTapPortRef port;
  {
    std::lock_guard<std::mutex> lock(cell.mutex);
    port = std::move(cell.port);
    cell.port.reset();
  }
  if (port) vumo::platform::machPortInvalidate(port);
}

Runtime::~Runtime() {
  std::optional<RuntimePlatform> part = std::move(platform);
  platform.reset();
  if (!part) return;
  // The tap is not taken from here: the tap thread may be inside the callback of the very
  // event that ended the last holder, and that event must keep the answer it is given.
  part->stop_flag->store(true);
  part->supervisor.join();
}

std::shared_ptr<Runtime> start_runtime() {
  auto [handler_tx, handler_rx] = channel<HandlerEntry>();
  Dispatcher dispatcher(std::move(handler_rx));

  auto runtime = std::make_shared<Runtime>();
  runtime->handler_tx = std::move(handler_tx);
  runtime->status_cell = std::make_shared<StatusCell>();
  auto tap = std::make_shared<TapCell>();

  auto [command_tx, command_rx] = channel<TapCommand>();
  ThreadHandle tap_thread = ThreadHandle::spawn(
      "tapline-tap", "spawn tapline-tap thread",
      [dispatcher = std::make_shared<Dispatcher>(std::move(dispatcher)), tap,
       command_rx = std::move(command_rx)]() mutable {
        run_tap_thread(std::move(*dispatcher), std::move(tap), std::move(command_rx));
      });

  RuntimePlatform part;
  part.stop_flag = std::make_shared<std::atomic<bool>>(false);
  part.refresh_flag = std::make_shared<std::atomic<bool>>(false);
  part.tap = tap;
  auto tap_handle = std::make_shared<ThreadHandle>(std::move(tap_thread));
  part.supervisor = ThreadHandle::spawn(
      "tapline-supervisor", "spawn tapline-supervisor thread",
      [command_tx = std::move(command_tx), tap_handle, tap, status = runtime->status_cell,
       stop = part.stop_flag, refresh = part.refresh_flag]() mutable {
        run_supervisor(std::move(command_tx), std::move(*tap_handle), std::move(tap),
                       std::move(status), std::move(stop), std::move(refresh));
      });
  runtime->platform = std::move(part);
  return runtime;
}

std::shared_ptr<Runtime> acquire_runtime() {
  RuntimeRegistry& registry = runtime_registry();
  if (auto live = registry.runtime.lock()) return live;
  auto runtime = start_runtime();
  registry.runtime = runtime;
  return runtime;
}

void refresh_permissions() {
  std::shared_ptr<Runtime> live;
  {
    std::lock_guard<std::mutex> lock(runtime_registry().mutex);
    live = runtime_registry().runtime.lock();
  }
  if (live && live->platform) live->platform->refresh_flag->store(true);
  // Should this have been the last holder, the teardown runs here, outside the registry lock.
}

}  // namespace tapline
