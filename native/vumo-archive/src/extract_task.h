// One extraction request: the archive, the destination, the number of writer threads, and
// the outcome the work step leaves for the completion step.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "io_error.h"

namespace vumo::archive {

struct ExtractSuccess {
  uint32_t entries = 0;
  double durationMs = 0;
};

class ExtractTask {
 public:
  // `stop`, when given, is raised when the extraction must end early (its environment is
  // ending): the work then stops between members and inside long reads and writes, and fails
  // with kind Interrupted, leaving what it wrote.
  ExtractTask(std::string archivePath, std::string destination, uint64_t fileWorkers,
              std::shared_ptr<const std::atomic<bool>> stop = nullptr)
      : archivePath_(std::move(archivePath)),
        destination_(std::move(destination)),
        fileWorkers_(fileWorkers),
        stop_(std::move(stop)) {}

  // The whole extraction; runs once on a worker thread and records the outcome.
  void compute();

  // Empty before `compute` has run.
  const std::variant<std::monostate, ExtractSuccess, IoError>& outcome() const { return outcome_; }

 private:
  ExtractSuccess extract();

  std::string archivePath_;
  std::string destination_;
  uint64_t fileWorkers_;
  std::shared_ptr<const std::atomic<bool>> stop_;
  std::variant<std::monostate, ExtractSuccess, IoError> outcome_;
};

}  // namespace vumo::archive
