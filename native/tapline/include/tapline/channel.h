// Unbounded multi-producer channels with several receivers and a wait over several of them.
// A send never blocks and fails only when every receiver is gone; a receiver sees the channel
// disconnected once every sender is gone and the queue is drained. Channels that never carry a
// value (Signal) are used for their disconnection alone.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tapline {

struct Signal {};

// Wakes a thread waiting on several channels at once.
class Waker {
 public:
  void notify() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_ = true;
    }
    cv_.notify_all();
  }
  // Waits until notified since the last wait; false on time-out.
  template <class Clock, class Duration>
  bool waitUntil(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool woken = cv_.wait_until(lock, deadline, [&] { return pending_; });
    pending_ = false;
    return woken;
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return pending_; });
    pending_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
};

namespace detail {

// What a waiter over several channels needs of each.
class Selectable {
 public:
  virtual ~Selectable() = default;
  // A value is queued or the channel is disconnected.
  virtual bool ready() = 0;
  virtual void addWaker(const std::shared_ptr<Waker>& waker) = 0;
  virtual void removeWaker(const std::shared_ptr<Waker>& waker) = 0;
};

template <class T>
class ChannelCore : public Selectable {
 public:
  bool ready() override {
    std::lock_guard<std::mutex> lock(mutex);
    return !queue.empty() || senders == 0;
  }
  void addWaker(const std::shared_ptr<Waker>& waker) override {
    std::lock_guard<std::mutex> lock(mutex);
    wakers.push_back(waker);
  }
  void removeWaker(const std::shared_ptr<Waker>& waker) override {
    std::lock_guard<std::mutex> lock(mutex);
    std::erase(wakers, waker);
  }
  // Mutex held by the caller; wakers are notified after it is released.
  std::vector<std::shared_ptr<Waker>> wakersToNotify() { return wakers; }

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t senders = 0;
  size_t receivers = 0;
  std::vector<std::shared_ptr<Waker>> wakers;
};

}  // namespace detail

enum class RecvStatus { kValue, kEmpty, kDisconnected, kTimeout };

template <class T>
struct RecvResult {
  RecvStatus status;
  std::optional<T> value;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    if (!core_) return;  // a copy of an empty or reset sender is empty too
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->senders++;
  }
  Sender(const Sender& other) : Sender(other.core_) {}
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return core_ != nullptr; }

  // False when every receiver is gone (or this sender was reset); never blocks.
  bool send(T value) const {
    if (!core_) return false;
    std::vector<std::shared_ptr<Waker>> wakers;
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      if (core_->receivers == 0) return false;
      core_->queue.push_back(std::move(value));
      wakers = core_->wakersToNotify();
    }
    core_->cv.notify_all();
    for (auto& waker : wakers) waker->notify();
    return true;
  }

  // Drops this sender; the last one disconnects the channel.
  void reset() {
    if (!core_) return;
    std::vector<std::shared_ptr<Waker>> wakers;
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      last = --core_->senders == 0;
      if (last) wakers = core_->wakersToNotify();
    }
    if (last) {
      core_->cv.notify_all();
      for (auto& waker : wakers) waker->notify();
    }
    core_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    if (!core_) return;  // a copy of an empty or reset receiver is empty too
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->receivers++;
  }
  Receiver(const Receiver& other) : Receiver(other.core_) {}
  Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Receiver() { reset(); }

  explicit operator bool() const { return core_ != nullptr; }

  void reset() {
    if (!core_) return;
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      core_->receivers--;
    }
    core_.reset();
  }

  RecvResult<T> tryRecv() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return takeLocked();
  }

  // Waits at most `timeout` for a value.
  template <class Rep, class Period>
  RecvResult<T> recvTimeout(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock<std::mutex> lock(core_->mutex);
    core_->cv.wait_for(lock, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; });
    RecvResult<T> result = takeLocked();
    if (result.status == RecvStatus::kEmpty) result.status = RecvStatus::kTimeout;
    return result;
  }

  // Waits for a value or the disconnection.
  RecvResult<T> recv() const {
    std::unique_lock<std::mutex> lock(core_->mutex);
    core_->cv.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return takeLocked();
  }

  // The channel has no sender left and nothing queued.
  bool isDisconnected() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->queue.empty() && core_->senders == 0;
  }

  detail::Selectable& selectable() const { return *core_; }

 private:
  RecvResult<T> takeLocked() const {
    if (!core_->queue.empty()) {
      RecvResult<T> result{RecvStatus::kValue, std::move(core_->queue.front())};
      core_->queue.pop_front();
      return result;
    }
    return {core_->senders == 0 ? RecvStatus::kDisconnected : RecvStatus::kEmpty, std::nullopt};
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

// A stop signal that never comes, standing in for one that was not given. The sender lives as
// long as the receiver's channel.
inline Receiver<Signal> never_signal() {
  auto core = std::make_shared<detail::ChannelCore<Signal>>();
  core->senders = 1;
  return Receiver<Signal>(core);
}

// Waits until one of `receivers` is ready (a value queued or disconnected) and returns the
// index of the first ready one in the order given, so earlier receivers take precedence.
inline size_t selectReady(std::initializer_list<detail::Selectable*> receivers) {
  auto waker = std::make_shared<Waker>();
  for (auto* r : receivers) r->addWaker(waker);
  size_t index = 0;
  for (;;) {
    bool found = false;
    index = 0;
    for (auto* r : receivers) {
      if (r->ready()) {
        found = true;
        break;
      }
      index++;
    }
    if (found) break;
    waker->wait();
  }
  for (auto* r : receivers) r->removeWaker(waker);
  return index;
}

}  // namespace tapline
