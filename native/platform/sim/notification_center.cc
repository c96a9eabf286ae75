#include "vumo/platform/notification_center.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "../posix/queued_request.h"
#include "vumo/platform/sim_control.h"

namespace vumo::platform {
namespace {

// One answer of the center: the completion as called, and how it is called when the center
// cannot answer at all.
struct Answer {
  std::function<void()> call;
  std::function<void()> failed;
};

struct State {
  std::mutex mutex;
  std::optional<std::string> bundleIdentifier;
  int64_t status = 0;
  bool granted = true;
  bool fails = false;
  int calls = 1;
  bool hold = false;
  uint64_t lastOptions = 0;
  std::vector<Answer> held;
  int running = 0;  // answers handed to the center's queue and not yet finished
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

// The answers of one call, run in order on the center's queue (the platform's global queue), as
// the framework answers on its own threads.
struct CenterRun {
  std::vector<Answer> answers;

  ~CenterRun() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.running -= 1;
    s.idle.notify_all();
  }
  void perform() {
    for (const Answer& answer : answers) {
      try {
        answer.call();
      } catch (...) {
        // A completion that fails has only itself to tell.
      }
    }
  }
  // Without a thread for the center, each completion hears of the failure at once.
  void fail(const std::string&) {
    for (const Answer& answer : answers) {
      try {
        answer.failed();
      } catch (...) {
      }
    }
  }
};

void runOnCenterQueue(std::vector<Answer> answers) {
  if (answers.empty()) return;
  auto run = std::make_shared<CenterRun>();
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().running += 1;
  }
  run->answers = std::move(answers);
  runQueuedRequest(run);
}

// Hands `completion` to the center as many times as it is set to call it. Throws
// std::bad_alloc, with nothing handed over, when there is no memory for the answers.
void answer(std::function<void()> completion, std::function<void()> failed) {
  std::vector<Answer> calls;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (int i = 0; i < s.calls; ++i) calls.push_back({completion, failed});
    if (s.hold) {
      s.held.insert(s.held.end(), calls.begin(), calls.end());
      return;
    }
  }
  runOnCenterQueue(std::move(calls));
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
  answer([completion, granted, failed] { completion(granted, failed); },
         [completion] { completion(false, true); });
}

void getNotificationSettings(std::function<void(int64_t authorizationStatus)> completion) {
  int64_t status = 0;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    status = state().status;
  }
  answer([completion, status] { completion(status); },
         [completion] { completion(kNotificationStatusUnavailable); });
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
  std::vector<Answer> held;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    held.swap(state().held);
  }
  int count = static_cast<int>(held.size());
  runOnCenterQueue(std::move(held));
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
