// The program event loop. The main queue's clock is the simulation's choice: VUMO_SIM_CLOCK
// "real" keeps wall-clock time, anything else (or nothing) virtual time.
#include "vumo/platform/program_loop.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "vumo/platform/dispatch.h"

namespace vumo::platform {

EventLoop::EventLoop(Clock clock) : clock_(clock), start_(std::chrono::steady_clock::now()) {}

EventLoop::~EventLoop() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return inFlight_ == 0; });
}

EventLoop& EventLoop::main() {
  static EventLoop* loop = [] {
    const char* value = std::getenv("VUMO_SIM_CLOCK");
    bool real = value != nullptr && std::strcmp(value, "real") == 0;
    // Never destroyed: background completions may still post to it while the program exits.
    return new EventLoop(real ? Clock::kReal : Clock::kVirtual);
  }();
  return *loop;
}

double EventLoop::nowLocked() const {
  if (clock_ == Clock::kVirtual) return virtualNow_;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

double EventLoop::now() const {
  std::lock_guard lock(mutex_);
  return nowLocked();
}

void EventLoop::async(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(task));
  }
  wake_.notify_all();
}

void EventLoop::schedule(double delaySeconds, bool background, std::function<void()> task,
                         std::shared_ptr<WorkItem> item) {
  {
    std::lock_guard lock(mutex_);
    double due = nowLocked() + (delaySeconds > 0 ? delaySeconds : 0);
    timers_.emplace(std::make_pair(due, sequence_++),
                    Timer{background, std::move(task), std::move(item)});
  }
  wake_.notify_all();
}

void EventLoop::asyncAfter(double delaySeconds, std::function<void()> task) {
  schedule(delaySeconds, false, std::move(task));
}

void EventLoop::asyncAfter(double delaySeconds, std::shared_ptr<WorkItem> item) {
  schedule(
      delaySeconds, false, [item] { item->perform(); }, item);
}

void EventLoop::runInBackground(std::function<void()> task, double delaySeconds) {
  if (delaySeconds > 0) {
    schedule(delaySeconds, true, std::move(task));
    return;
  }
  std::lock_guard lock(mutex_);
  startBackgroundLocked(std::move(task));
}

void EventLoop::startBackgroundLocked(std::function<void()> task) {
  auto shared = std::make_shared<std::function<void()>>(std::move(task));
  std::function<void()> work = [this, shared]() mutable {
    try {
      (*shared)();
    } catch (...) {
      // The pool drops what the work throws; the work is over all the same, and the loop must
      // not wait for it for ever.
    }
    shared.reset();  // what the work holds is let go before the loop may be destroyed
    std::lock_guard lock(mutex_);
    // Under the lock: once it is released, nothing of the loop is touched. Only the last one
    // changes what the loop waits for.
    if (--inFlight_ == 0) wake_.notify_all();
  };
  ++inFlight_;
  if (dispatchGlobalAsync(work)) return;
  // No thread can be had for it: the main queue runs it in turn, later, on this loop's thread.
  --inFlight_;
  ready_.push_back([shared] { (*shared)(); });
}

void EventLoop::run() { run({}, 0); }

void EventLoop::run(const std::function<bool()>& done, double graceSeconds) {
  using Steady = std::chrono::steady_clock;
  auto span = [](double seconds) {
    return std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
  };
  std::unique_lock lock(mutex_);
  std::optional<double> graceEnd;  // on the loop's clock, once done
  Steady::time_point realGraceEnd;
  for (;;) {
    std::erase_if(timers_, [](const auto& entry) {
      return entry.second.item != nullptr && entry.second.item->isCancelled();
    });
    double now = nowLocked();
    if (graceEnd && now > *graceEnd) break;
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
      Timer timer = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      if (timer.background) {
        startBackgroundLocked(std::move(timer.task));
      } else {
        ready_.push_back(std::move(timer.task));
      }
    }
    if (!ready_.empty()) {
      auto task = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    if (!graceEnd && done && done()) {
      graceEnd = now + graceSeconds;
      realGraceEnd = Steady::now() + span(graceSeconds);
    }
    const bool timerLeft =
        !timers_.empty() && (!graceEnd || timers_.begin()->first.first <= *graceEnd);
    const bool awaitingBackground = inFlight_ > 0 && (!graceEnd || Steady::now() < realGraceEnd);
    if (!awaitingBackground && !timerLeft) break;
    if (!awaitingBackground && clock_ == Clock::kVirtual) {
      virtualNow_ = timers_.begin()->first.first;
      continue;
    }
    std::optional<Steady::time_point> until;
    if (clock_ == Clock::kReal && timerLeft) until = start_ + span(timers_.begin()->first.first);
    if (awaitingBackground && graceEnd) {
      until = until ? std::min(*until, realGraceEnd) : realGraceEnd;
    }
    if (until) {
      wake_.wait_until(lock, *until);
    } else {
      wake_.wait(lock);
    }
  }
}

void DispatchGroup::enter() {
  std::lock_guard lock(mutex_);
  ++count_;
}

void DispatchGroup::leave() {
  std::vector<std::pair<EventLoop*, std::function<void()>>> due;
  {
    std::lock_guard lock(mutex_);
    if (--count_ != 0) return;
    due.swap(waiting_);
  }
  empty_.notify_all();
  for (auto& [queue, task] : due) queue->async(std::move(task));
}

bool DispatchGroup::wait(std::chrono::duration<double> timeout) {
  std::unique_lock lock(mutex_);
  return empty_.wait_for(lock, timeout, [this] { return count_ == 0; });
}

void DispatchGroup::notify(EventLoop& queue, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (count_ != 0) {
      waiting_.emplace_back(&queue, std::move(task));
      return;
    }
  }
  queue.async(std::move(task));
}

}  // namespace vumo::platform
