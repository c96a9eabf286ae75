// The simulated screen-capture framework. Requests run and complete on the platform's global
// queue, as the framework's run on its own threads.
#include "vumo/platform/screen_capture_kit.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <string>

#include "../posix/queued_request.h"
#include "graphics_internal.h"
#include "vumo/platform/sim_control.h"

namespace vumo::platform::sck {
namespace {

// Error text for both content and screenshot requests when sim_screen::captureAccess() is false.
constexpr const char* kDeclined = "The user declined to let this application record the screen";

// The outcome each kind of request is set to give, and an optional pixel size that overrides the
// computed screenshot size; each request reads them once under the mutex.
struct State {
  std::mutex mutex;
  sim::Completion content;
  sim::Completion screenshot;
  std::optional<std::pair<size_t, size_t>> screenshotSize;
};

State& state() {
  static auto* s = new State();
  return *s;
}

platform::sim::ResetRegistrar reset([] {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().content = {};
  state().screenshot = {};
  state().screenshotSize.reset();
});

// One request: `run` makes the result or the error; the handler gets it once. What the making
// throws (no memory for the image) is the request's error; a request that cannot be queued fails
// with the system's reason.
template <class Result, class Run>
class Request {
 public:
  using Handler = std::function<void(Result, std::optional<Error>)>;

  // Calls the handler at once, on this thread, with the error when the request cannot be made.
  static void start(Handler& handler, Run run) {
    // Only the Request allocation is guarded here. If it fails, the handler has not been moved yet
    // and hears ENOMEM on the calling thread.
    std::shared_ptr<Request> request;
    try {
      request = std::make_shared<Request>(std::move(run));
    } catch (const std::bad_alloc&) {
      return fail(handler, osErrorDescription(ENOMEM));
    }
    request->handler_ = std::move(handler);
    runQueuedRequest(request);
  }

  explicit Request(Run run) : run_(std::move(run)) {}

  void perform() {
    // The result starts value-initialized and is reset to null on any error, so the handler never
    // gets a half-made result together with an error.
    Result result{};
    std::optional<Error> error;
    try {
      error = run_(result);
    } catch (const std::bad_alloc&) {
      error = Error{osErrorDescription(ENOMEM)};
    } catch (const std::exception& failure) {
      error = Error{failure.what()};
    }
    if (error) result = nullptr;
    handler_(std::move(result), std::move(error));
  }

  void fail(const std::string& description) { fail(handler_, description); }

 private:
  // Exceptions thrown by the handler while it is told of a failure are swallowed.
  static void fail(Handler& handler, const std::string& description) {
    try {
      handler(nullptr, Error{description});
    } catch (...) {
      // The handler, dropped unanswered, tells its caller in its own way.
    }
  }

  Run run_;
  Handler handler_;
};

template <class Result, class Run>
void onFrameworkQueue(std::function<void(Result, std::optional<Error>)>& handler, Run run) {
  Request<Result, Run>::start(handler, std::move(run));
}

ImageRef shoot(const ContentFilter& filter, const StreamConfiguration& configuration,
               std::optional<std::pair<size_t, size_t>> forcedSize, std::string& error) {
  // Works on one snapshot of the screen, so displays and windows cannot change during the capture.
  sim_screen::Screen screen = sim_screen::snapshot();
  auto display =
      std::find_if(screen.displays.begin(), screen.displays.end(), [&](const DisplayInfo& d) {
        // A filter without a display matches nothing and fails as an unavailable display.
        return filter.display() && d.displayId == filter.display()->displayID;
      });
  if (display == screen.displays.end()) {
    error = "The display is no longer available";
    return nullptr;
  }
  if (configuration.pixelFormat() != kPixelFormat32BGRA) {
    error = "The pixel format is not supported";
    return nullptr;
  }
  Rect source = configuration.sourceRect();
  // The negated comparisons also send NaN sizes to the whole-display default.
  if (!(source.width > 0) || !(source.height > 0)) {
    source = {0, 0, display->bounds.width, display->bounds.height};
  }
  // Only the part of the source that lies on the display is captured, at the configured density.
  const Rect shown =
      sim_screen::intersection(source, {0, 0, display->bounds.width, display->bounds.height});
  if (sim_screen::isEmpty(shown)) {
    error = "The source rectangle lies outside the display";
    return nullptr;
  }
  double pixelWidth = static_cast<double>(configuration.width());
  double pixelHeight = static_cast<double>(configuration.height());
  // A zero configured size means the native size: source points times the display scale factor.
  if (pixelWidth == 0 || pixelHeight == 0) {
    pixelWidth = source.width * display->scaleFactor;
    pixelHeight = source.height * display->scaleFactor;
  }
  // Scales to the part of the source that is visible. Example: a 200 x 100 source at scale 2 with
  // no configured size gives 400 x 200; if only 100 x 100 of it lies on the display, the result is
  // 200 x 200. Rounding never goes below 1.
  pixelWidth = std::max(1.0, std::round(pixelWidth * (shown.width / source.width)));
  pixelHeight = std::max(1.0, std::round(pixelHeight * (shown.height / source.height)));
  // The forced size replaces the computed one outright, which is why zero is checked again below.
  if (forcedSize) {
    pixelWidth = static_cast<double>(forcedSize->first);
    pixelHeight = static_cast<double>(forcedSize->second);
  }
  if (pixelWidth == 0 || pixelHeight == 0) {
    error = "The stream configuration is invalid";
    return nullptr;
  }
  // Compared as doubles, before any conversion could overflow.
  if (!(pixelWidth * pixelHeight <= sim_screen::kMaxImagePixels)) {
    error = "The requested screenshot is too large";
    return nullptr;
  }
  const auto width = static_cast<size_t>(pixelWidth);
  const auto height = static_cast<size_t>(pixelHeight);
  auto excluded = [&](int64_t number) {
    for (const auto& window : filter.excludedWindows()) {
      // Window numbers are narrowed to 32 bits before the comparison; null entries in the excluded
      // list are skipped.
      if (window && window->windowID == static_cast<uint32_t>(number)) return true;
    }
    return false;
  };
  std::vector<uint32_t> pixels;
  try {
    // width * height cannot overflow here, since the product was bounded by kMaxImagePixels above.
    pixels.resize(width * height);
  } catch (const std::bad_alloc&) {
    error = "The screenshot's " + std::to_string(width) + " x " + std::to_string(height) +
            " pixels could not be allocated";
    return nullptr;
  }
  for (size_t row = 0; row < height; ++row) {
    // Each pixel samples the screen at its centre, offset by the display origin and the clipped
    // source origin; for example, row 0 of 200 rows over 100 points samples 0.25 points down.
    double y = display->bounds.y + shown.y + (row + 0.5) * shown.height / height;
    for (size_t column = 0; column < width; ++column) {
      double x = display->bounds.x + shown.x + (column + 0.5) * shown.width / width;
      pixels[row * width + column] = sim_screen::colorAt(screen, *display, x, y, excluded);
    }
  }
  return std::make_shared<const Image>(width, height, std::move(pixels));
}

}  // namespace

void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                         ShareableContentHandler completionHandler) {
  sim::Completion completion;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    // The configured outcome is copied at call time, so a later setter call does not affect
    // requests already started.
    completion = state().content;
  }
  using Content = std::shared_ptr<const ShareableContent>;
  onFrameworkQueue<Content>(completionHandler, [completion](Content& out) -> std::optional<Error> {
    // kNothing completes with a null result and no error.
    if (completion.kind == sim::Completion::kNothing) return std::nullopt;
    if (completion.kind == sim::Completion::kError) return Error{completion.errorDescription};
    // Access is checked on the queue when the request runs, not when it is made.
    if (!sim_screen::captureAccess()) return Error{kDeclined};
    auto content = std::make_shared<ShareableContent>();
    sim_screen::Screen screen = sim_screen::snapshot();
    for (const DisplayInfo& display : screen.displays) {
      content->displays.push_back(
          std::make_shared<Display>(Display{display.displayId, display.bounds}));
    }
    // Simulated windows are all on screen; front to back, as the framework lists them.
    for (auto it = screen.windows.rbegin(); it != screen.windows.rend(); ++it) {
      content->windows.push_back(
          std::make_shared<Window>(Window{static_cast<uint32_t>(it->first), it->second, true}));
    }
    out = std::move(content);
    return std::nullopt;
  });
}

void captureImage(std::shared_ptr<const ContentFilter> filter,
                  std::shared_ptr<const StreamConfiguration> configuration,
                  ScreenshotHandler completionHandler) {
  sim::Completion completion;
  std::optional<std::pair<size_t, size_t>> forcedSize;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    completion = state().screenshot;
    forcedSize = state().screenshotSize;
  }
  onFrameworkQueue<ImageRef>(
      completionHandler,
      [completion, forcedSize, filter = std::move(filter),
       configuration = std::move(configuration)](ImageRef& out) -> std::optional<Error> {
        // The configured outcome and access are checked before the arguments, so a null filter
        // still gets the configured error or the declined error.
        if (completion.kind == sim::Completion::kNothing) return std::nullopt;
        if (completion.kind == sim::Completion::kError) return Error{completion.errorDescription};
        if (!sim_screen::captureAccess()) return Error{kDeclined};
        if (!filter || !configuration) return Error{"The request is invalid"};
        std::string error;
        out = shoot(*filter, *configuration, forcedSize, error);
        if (!out) return Error{error};
        return std::nullopt;
      });
}

// Applies to requests started after this call.
void sim::setShareableContentCompletion(Completion completion) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().content = std::move(completion);
}

void sim::setScreenshotCompletion(Completion completion) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().screenshot = std::move(completion);
}

// nullopt goes back to computed sizes; a forced size with a zero side makes every screenshot fail
// as an invalid configuration.
void sim::setScreenshotImageSize(std::optional<std::pair<size_t, size_t>> size) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().screenshotSize = size;
}

}  // namespace vumo::platform::sck
