#include "vumo/platform/notification_center.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "vumo/platform/sim_control.h"

namespace vumo::platform {
namespace {

struct State {
  std::mutex mutex;
  std::optional<std::string> bundleIdentifier;
  int64_t status = 0;
  bool granted = true;
  bool fails = false;
  int calls = 1;
  bool hold = false;
  uint64_t lastOptions = 0;
  std::vector<std::function<void()>> held;
  int running = 0;  // center threads not yet finished
  std::condition_variable idle;
};

State& state() {
  static auto* s = new State();
  return *s;
}

sim::ResetRegistrar reset([] {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.bundleIdentifier.reset();
  s.status = 0;
  s.granted = true;
  s.fails = false;
  s.calls = 1;
  s.hold = false;
  s.lastOptions = 0;
  s.held.clear();
});

// The center answers on its own thread, as the framework does.
void runOnCenterThread(std::vector<std::function<void()>> completions) {
  if (completions.empty()) return;
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.running += 1;
  }
  std::thread([completions = std::move(completions)] {
    for (const auto& completion : completions) completion();
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.running -= 1;
    s.idle.notify_all();
  }).detach();
}

// Hands `completion` to the center as many times as it is set to call it.
void answer(std::function<void()> completion) {
  std::vector<std::function<void()>> calls;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (int i = 0; i < s.calls; ++i) calls.push_back(completion);
    if (s.hold) {
      s.held.insert(s.held.end(), calls.begin(), calls.end());
      return;
    }
  }
  runOnCenterThread(std::move(calls));
}

}  // namespace

std::optional<std::string> mainBundleIdentifier() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().bundleIdentifier;
}

void requestNotificationAuthorization(uint64_t options,
                                      std::function<void(bool granted, bool failed)> completion) {
  bool granted = false;
  bool failed = false;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.lastOptions = options;
    granted = s.granted && !s.fails;
    failed = s.fails;
    if (!failed) s.status = granted ? 2 : 1;
  }
  answer([completion, granted, failed] { completion(granted, failed); });
}

void getNotificationSettings(std::function<void(int64_t authorizationStatus)> completion) {
  int64_t status = 0;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    status = state().status;
  }
  answer([completion, status] { completion(status); });
}

void sim::setMainBundleIdentifier(std::optional<std::string> identifier) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().bundleIdentifier = std::move(identifier);
}

void sim::setNotificationAuthorizationStatus(int64_t status) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().status = status;
}

void sim::setNotificationRequestAnswer(bool granted, bool fails) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().granted = granted;
  state().fails = fails;
}

void sim::setNotificationCompletionCalls(int calls) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().calls = calls < 0 ? 0 : calls;
}

void sim::holdNotificationCompletions(bool hold) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().hold = hold;
}

int sim::releaseNotificationCompletions() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    held.swap(state().held);
  }
  int count = static_cast<int>(held.size());
  runOnCenterThread(std::move(held));
  return count;
}

uint64_t sim::lastNotificationRequestOptions() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().lastOptions;
}

void sim::waitForNotificationCenterIdle() {
  std::unique_lock<std::mutex> lock(state().mutex);
  state().idle.wait(lock, [] { return state().running == 0; });
}

}  // namespace vumo::platform
