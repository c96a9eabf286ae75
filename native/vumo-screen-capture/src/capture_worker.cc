/*
 * Captures a display rectangle into a tightly packed BGRA buffer through one of two backends,
 * chosen on each call. The ScreenCaptureKit path makes two asynchronous calls in turn, first the
 * shareable content and then the image. Each result comes back through a CompletionCell filled by
 * its callback and read with wait. The window-list path gets its image synchronously. Both hand
 * the image to readback_bgra, which draws it into the result buffer. A StageTimer started at the
 * beginning of each path writes per-stage timings to stderr when VUMO_SCREEN_CAPTURE_DEBUG is set.
 */
#include "capture_worker.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <unordered_set>

#include "completion_cell.h"
#include "vumo/platform/screen_capture_kit.h"

namespace vumo::screen_capture {
namespace {

namespace sck = platform::sck;

constexpr const char* kUnknownError = "Unknown error";

CaptureError failure(std::string message) { return CaptureError{std::move(message)}; }

CaptureError readbackFailure(const std::string& internal) {
  return failure("readback failed: Internal error: " + internal);
}

std::variant<CaptureResult, CaptureError> capture_with_screen_capture_kit(
    const CaptureRectTask& task) {
  StageTimer timer;
  // Checked even when the environment forces ScreenCaptureKit, so forcing it below 14.4 yields
  // this error.
  if (!screen_capture_kit_supported()) return failure("screencapturekit requires macOS 14.4+");

  // Each view costs a synchronous trip to the main thread, taken before any capture work.
  std::vector<uint32_t> windowNumbers = window_number_for_view(task.excludeViews);
  ClampedRect r =
      clamp_rect(task.x, task.y, task.width, task.height, task.displayWidth, task.displayHeight);

  using Content = std::shared_ptr<const sck::ShareableContent>;
  auto contentCell = std::make_shared<CompletionCell<Content>>();
  sck::getShareableContent(
      false, true,
      [filler = std::make_shared<CellFiller<Content>>(contentCell, kUnknownError)](
          Content content, std::optional<sck::Error> error) {
        // Error results carry a null value with the message; only the success fill sets ok.
        if (error)
          return filler->fill({nullptr, "Content unavailable: " + error->localizedDescription});
        if (!content) return filler->fill({nullptr, kUnknownError});
        filler->fill({std::move(content), {}, true});
      });
  auto contentOutcome = contentCell->wait();
  contentCell.reset();
  if (!contentOutcome.ok) {
    // The message nests the callback's text, as in "...No shareable content available: Content
    // unavailable: " followed by the system's description.
    return failure(
        "shareable content failed (screen recording permission?): "
        "No shareable content available: " +
        contentOutcome.error);
  }
  Content content = std::move(contentOutcome.result);
  timer.stage("shareable-content");

  std::shared_ptr<const sck::Display> display;
  // The first display with a matching ID is used; null entries are skipped.
  for (const auto& candidate : content->displays) {
    if (candidate && candidate->displayID == task.displayId) {
      display = candidate;
      break;
    }
  }
  if (!display) return failure("display " + std::to_string(task.displayId) + " not found");

  // Only windows present in the shareable content can be excluded; window numbers with no match
  // are dropped silently.
  std::unordered_set<uint32_t> wanted(windowNumbers.begin(), windowNumbers.end());
  std::vector<std::shared_ptr<const sck::Window>> excluded;
  for (const auto& window : content->windows) {
    if (window && wanted.count(window->windowID)) excluded.push_back(window);
  }
  auto filter = std::make_shared<const sck::ContentFilter>(display, std::move(excluded));
  timer.stage("filter");

  const double s = task.scaleFactor;
  auto configuration = std::make_shared<sck::StreamConfiguration>();
  // The output size is in pixels while the source rectangle is in points. With scale 2, a pixel
  // rectangle at x 200 and width 400 becomes x 100 and width 200. The same pixel size is passed to
  // readback_bgra as the expected size, so a frame of any other size fails.
  configuration->setWidth(r.width);
  configuration->setHeight(r.height);
  configuration->setPixelFormat(sck::kPixelFormat32BGRA);
  configuration->setSourceRect({static_cast<double>(r.x) / s, static_cast<double>(r.y) / s,
                                static_cast<double>(r.width) / s,
                                static_cast<double>(r.height) / s});
  configuration->setShowsCursor(false);

  using Shot = platform::ImageRef;
  auto shotCell = std::make_shared<CompletionCell<Shot>>();
  sck::captureImage(
      filter, configuration,
      [filler = std::make_shared<CellFiller<Shot>>(shotCell, kUnknownError)](
          Shot image, std::optional<sck::Error> error) {
        if (error)
          return filler->fill({nullptr, "Screenshot error: " + error->localizedDescription});
        if (!image) return filler->fill({nullptr, kUnknownError});
        filler->fill({std::move(image), {}, true});
      });
  auto shotOutcome = shotCell->wait();
  shotCell.reset();
  if (!shotOutcome.ok) {
    return failure("screenshot failed: Screenshot capture failed: " + shotOutcome.error);
  }
  timer.stage("capture-image");
  return readback_bgra(std::move(shotOutcome.result), std::make_pair(r.width, r.height), timer);
}

std::variant<CaptureResult, CaptureError> capture_with_window_list(const CaptureRectTask& task) {
  StageTimer timer;
  ClampedRect r =
      clamp_rect(task.x, task.y, task.width, task.height, task.displayWidth, task.displayHeight);
  const double s = task.scaleFactor;
  // This backend takes global coordinates, so the display origin is added after scaling: origin x
  // 1440, pixel x 200 and scale 2 give 1540.
  platform::Rect bounds{task.originX + static_cast<double>(r.x) / s,
                        task.originY + static_cast<double>(r.y) / s,
                        static_cast<double>(r.width) / s, static_cast<double>(r.height) / s};
  platform::ImageRef image = platform::windowListCreateImage(
      bounds, platform::kWindowListOptionOnScreenOnly, platform::kNullWindowID,
      platform::kWindowImageBestResolution);
  if (!image) return failure("cgwindowlist capture failed (screen recording permission?)");
  timer.stage("capture-image");
  // No expected size here: the image is read back at whatever size the system returned.
  return readback_bgra(std::move(image), std::nullopt, timer);
}

}  // namespace

StageTimer::StageTimer()
    : start_(std::chrono::steady_clock::now()),
      debug_(std::getenv("VUMO_SCREEN_CAPTURE_DEBUG") != nullptr) {}

std::string timing_line(std::string_view label, std::chrono::steady_clock::duration elapsed) {
  using namespace std::chrono;
  auto nanos = duration_cast<nanoseconds>(elapsed).count();
  // Negative durations clamp to 0 and milliseconds are truncated, so 2.9 ms prints "+2ms".
  int64_t millis = nanos < 0 ? 0 : nanos / 1'000'000;
  std::string line = "[vumo-screen-capture] ";
  line.append(label);
  line += " +" + std::to_string(millis) + "ms\n";
  return line;
}

// Times are measured from the timer's construction, not from the previous stage.
void StageTimer::stage(std::string_view label) const {
  if (!debug_) return;
  // One write per line, so that lines of concurrent captures stay whole; a failed write is
  // dropped.
  std::string line = timing_line(label, std::chrono::steady_clock::now() - start_);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::variant<CaptureResult, CaptureError> readback_bgra(
    platform::ImageRef image, std::optional<std::pair<uint64_t, uint64_t>> expected,
    const StageTimer& timer) {
  const uint64_t width = platform::imageGetWidth(*image);
  const uint64_t height = platform::imageGetHeight(*image);
  if (expected && (width != expected->first || height != expected->second)) {
    return failure("capture frame mismatch: image " + std::to_string(width) + "x" +
                   std::to_string(height) + ", want " + std::to_string(expected->first) + "x" +
                   std::to_string(expected->second));
  }
  uint64_t pixels = 0;
  // Keeping pixels below 2^61 means pixels * 4 cannot overflow 64 bits, and each side must fit the
  // uint32 result fields.
  if (__builtin_mul_overflow(width, height, &pixels) || pixels >= (uint64_t{1} << 61) ||
      width > UINT32_MAX || height > UINT32_MAX) {
    return readbackFailure("image of " + std::to_string(width) + "x" + std::to_string(height) +
                           " pixels is too large for a byte buffer");
  }
  CaptureResult result;
  result.width = static_cast<uint32_t>(width);
  result.height = static_cast<uint32_t>(height);
  const uint64_t bytes = pixels * 4;
  // An image with a zero side skips drawing and returns its dimensions with empty data.
  if (bytes > 0) {
    try {
      result.data.resize(bytes);
    } catch (const std::bad_alloc&) {
      return readbackFailure("cannot allocate " + std::to_string(bytes) + " bytes");
    }
    auto colorSpace = platform::colorSpaceCreateDeviceRGB();
    // Eight bits per component, rows of exactly width * 4 bytes, and 32-bit little-endian with
    // alpha first give B, G, R, A bytes in memory. This matches the result's unpadded layout.
    auto context = platform::bitmapContextCreate(
        result.data.data(), width, height, 8, width * 4, colorSpace.get(),
        platform::kBitmapByteOrder32Little | platform::kImageAlphaPremultipliedFirst);
    if (!context) return readbackFailure("Failed to render CGImage into BGRA buffer");
    // Copy, not compositing: the buffer's prior contents must not show through.
    platform::contextSetBlendMode(*context, platform::kBlendModeCopy);
    platform::contextDrawImage(
        *context, {0, 0, static_cast<double>(width), static_cast<double>(height)}, *image);
  }
  timer.stage("bgra-readback");
  // Both stages are logged at the same moment.
  timer.stage("done");
  return result;
}

void capture_rect_worker(CaptureRectTask& task) {
  auto outcome = prefers_screen_capture_kit() ? capture_with_screen_capture_kit(task)
                                              : capture_with_window_list(task);
  // Whichever alternative the backend returned is moved into task.outcome.
  std::visit([&](auto&& value) { task.outcome = std::move(value); }, std::move(outcome));
}

}  // namespace vumo::screen_capture
