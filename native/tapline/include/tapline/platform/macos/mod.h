// The process-wide tap runtime: one event-tap thread, one supervisor thread, one status and one
// dispatcher through which every key event is offered to every registered handler. Created by
// the first registration, torn down when its last holder lets go.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "tapline/channel.h"
#include "tapline/event.h"
#include "tapline/status.h"
#include "vumo/platform/event_tap.h"

namespace tapline {

// The events the session's keyboard tap listens to.
inline constexpr vumo::platform::EventMask kKeyboardMask =
    vumo::platform::eventMaskBit(vumo::platform::kEventKeyDown) |
    vumo::platform::eventMaskBit(vumo::platform::kEventKeyUp) |
    vumo::platform::eventMaskBit(vumo::platform::kEventFlagsChanged);

// A handler decides, for each key event, whether to swallow it. Runs on the tap thread only.
class KeyHandler {
 public:
  virtual ~KeyHandler() = default;
  virtual bool handle(const KeyEvent& event) = 0;
};

// The registering side holds the only strong reference; the entry dies with it.
struct OwnerToken {};

struct HandlerEntry {
  std::unique_ptr<KeyHandler> handler;
  std::weak_ptr<OwnerToken> owner;
};

class Dispatcher {
 public:
  explicit Dispatcher(Receiver<HandlerEntry> registrations)
      : registrations_(std::move(registrations)) {}
  // Takes in new entries, drops dead ones and offers `event` to all the rest; true when any
  // asks to swallow. Never blocks.
  bool dispatch(const KeyEvent& event);
  size_t entry_count() const { return entries_.size(); }

 private:
  Receiver<HandlerEntry> registrations_;
  std::vector<HandlerEntry> entries_;
};

// The live tap's port, shared by the tap thread, the supervisor and the runtime's teardown.
struct TapCell {
  std::mutex mutex;
  vumo::platform::EventTapPortRef port;
  std::atomic<bool> disabled_by_user_input{false};
};

struct TapCommand {
  enum class Kind { Start, Stop, Shutdown };
  Kind kind;
  Sender<bool> ack;  // Start only
};

// A thread whose end can be polled, so that joins can be bounded.
class ThreadHandle {
 public:
  ThreadHandle() = default;
  // Starts `body` on a thread named `name` (unnamed when null). Failing to start is fatal
  // with `fatal_message`.
  static ThreadHandle spawn(const char* name, const char* fatal_message,
                            std::function<void()> body);
  bool finished() const { return finished_ && finished_->load(); }
  bool joinable() const { return thread_.joinable(); }
  // Waits for the thread to end; nothing when it was joined already. No thread of the runtime
  // is ever let go unjoined: its code may be unloaded with the environment that started it.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

// Under the mutex takes the port out of the cell; outside it invalidates and releases it.
void take_tap_port(TapCell& cell);

// After the tap thread is told to end, a key whose press was swallowed keeps its release
// swallowed: the tap stays until the last such release has come, for this long at most.
inline constexpr std::chrono::milliseconds kSwallowedReleaseWait{2000};

struct RuntimePlatform {
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<std::atomic<bool>> refresh_flag;
  std::shared_ptr<TapCell> tap;
  ThreadHandle supervisor;
};

class Runtime {
 public:
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // The teardown: stops the supervisor, which shuts the tap thread down, and joins it. The tap
  // thread removes its own tap between two events, so the event whose handling ended the
  // runtime still gets its answer.
  ~Runtime();

  Sender<HandlerEntry> handler_tx;
  std::shared_ptr<StatusCell> status_cell;
  std::optional<RuntimePlatform> platform;
};

// Process-wide; its weak reference never keeps the runtime alive.
struct RuntimeRegistry {
  std::mutex mutex;
  std::weak_ptr<Runtime> runtime;
};
RuntimeRegistry& runtime_registry();

// Live recordings; while non-zero every hotkey handler is inactive.
extern std::atomic<uint32_t> active_recordings;

std::shared_ptr<Runtime> start_runtime();
// The live runtime or a new one; the registry mutex must be held.
std::shared_ptr<Runtime> acquire_runtime();
// Asks the live runtime's supervisor for a permission probe at its next slot; does nothing
// without a live runtime.
void refresh_permissions();

// ---- The tap thread ----

struct TapContext {
  explicit TapContext(Dispatcher d, std::shared_ptr<TapCell> cell)
      : dispatcher(std::move(d)), tap(std::move(cell)) {}
  std::unordered_set<uint16_t> pressed_keys;
  Dispatcher dispatcher;
  vumo::platform::EventTapPortRef port;
  vumo::platform::RunLoopSourceRef source;
  std::shared_ptr<TapCell> tap;
  std::unordered_set<uint16_t> swallowed_keys;
  bool fn_release_swallowed = false;
  uint8_t side_bits = 0;
};

void run_tap_thread(Dispatcher dispatcher, std::shared_ptr<TapCell> tap,
                    Receiver<TapCommand> commands);
bool start_tap(TapContext& context);
void stop_tap(TapContext& context);
void teardown_tap(TapContext& context);
vumo::platform::KeyboardEvent* tap_callback(vumo::platform::EventTapProxy proxy, uint32_t type,
                                            vumo::platform::KeyboardEvent* event, void* context);
void resync_modifiers(TapContext& context);
bool dispatch_key_event(TapContext& context, uint16_t keycode, const KeyEvent& event);

}  // namespace tapline
