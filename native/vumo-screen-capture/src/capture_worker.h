// The capture itself, on a worker thread: both backends and the readback into BGRA bytes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "capture_request.h"
#include "vumo/platform/graphics.h"

namespace vumo::screen_capture {

// Timing lines on standard error, written only while debugging.
class StageTimer {
 public:
  StageTimer();  // starts now; debugging when VUMO_SCREEN_CAPTURE_DEBUG is present
  StageTimer(std::chrono::steady_clock::time_point start, bool debug)
      : start_(start), debug_(debug) {}
  void stage(std::string_view label) const;
  bool debugging() const { return debug_; }

 private:
  std::chrono::steady_clock::time_point start_;
  bool debug_;
};

// "[vumo-screen-capture] <label> +<ms>ms\n", with negative elapsed times as 0.
std::string timing_line(std::string_view label, std::chrono::steady_clock::duration elapsed);

// Fills task.outcome.
void capture_rect_worker(CaptureRectTask& task);

// Draws the image into packed premultiplied BGRA bytes; releases the image on every path.
std::variant<CaptureResult, CaptureError> readback_bgra(
    platform::ImageRef image, std::optional<std::pair<uint64_t, uint64_t>> expected,
    const StageTimer& timer);

}  // namespace vumo::screen_capture
