// One extraction request: the archive, the destination, the number of writer threads, and
// the outcome the work step leaves for the completion step.
#pragma once

#include <cstdint>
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
  ExtractTask(std::string archivePath, std::string destination, uint64_t fileWorkers)
      : archivePath_(std::move(archivePath)),
        destination_(std::move(destination)),
        fileWorkers_(fileWorkers) {}

  // The whole extraction; runs once on a worker thread and records the outcome.
  void compute();

  // Empty before `compute` has run.
  const std::variant<std::monostate, ExtractSuccess, IoError>& outcome() const { return outcome_; }

 private:
  ExtractSuccess extract();

  std::string archivePath_;
  std::string destination_;
  uint64_t fileWorkers_;
  std::variant<std::monostate, ExtractSuccess, IoError> outcome_;
};

}  // namespace vumo::archive
