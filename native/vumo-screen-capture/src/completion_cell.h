// A one-shot hand-over from a framework completion handler, on the framework's thread, to the
// worker waiting for it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vumo::screen_capture {

template <class T>
class CompletionCell {
 public:
  struct Outcome {
    T result{};  // set on success
    std::string error;
    bool ok = false;
  };

  // Waits, without a time limit, until the handler has filled the cell.
  Outcome wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return outcome_.has_value(); });
    return std::move(*outcome_);
  }

  void fill(Outcome outcome) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (outcome_) return;  // only the first outcome counts
      outcome_ = std::move(outcome);
    }
    done_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<Outcome> outcome_;
};

// The handler's share of a cell. A handler that the framework drops without calling still ends
// the wait, with `dropped` as the error, instead of leaving the worker blocked for ever.
template <class T>
class CellFiller {
 public:
  CellFiller(std::shared_ptr<CompletionCell<T>> cell, std::string dropped)
      : cell_(std::move(cell)), dropped_(std::move(dropped)) {}
  CellFiller(CellFiller&&) noexcept = default;
  CellFiller(const CellFiller&) = delete;
  CellFiller& operator=(const CellFiller&) = delete;
  ~CellFiller() {
    if (cell_) cell_->fill({T{}, dropped_, false});
  }

  void fill(typename CompletionCell<T>::Outcome outcome) {
    if (!cell_) return;
    cell_->fill(std::move(outcome));
    cell_.reset();
  }

 private:
  std::shared_ptr<CompletionCell<T>> cell_;
  std::string dropped_;
};

}  // namespace vumo::screen_capture
