// The simulated screen-capture framework. Completion handlers run on a thread of their own, as
// the framework's do.
#include "vumo/platform/screen_capture_kit.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "graphics_internal.h"
#include "vumo/platform/sim_control.h"

namespace vumo::platform::sck {
namespace {

constexpr const char* kDeclined = "The user declined to let this application record the screen";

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

template <class Run>
void onFrameworkThread(Run run) {
  std::thread(std::move(run)).detach();
}

ImageRef shoot(const ContentFilter& filter, const StreamConfiguration& configuration,
               std::optional<std::pair<size_t, size_t>> forcedSize, std::string& error) {
  sim_screen::Screen screen = sim_screen::snapshot();
  auto display =
      std::find_if(screen.displays.begin(), screen.displays.end(), [&](const DisplayInfo& d) {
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
  if (pixelWidth == 0 || pixelHeight == 0) {
    pixelWidth = source.width * display->scaleFactor;
    pixelHeight = source.height * display->scaleFactor;
  }
  pixelWidth = std::max(1.0, std::round(pixelWidth * (shown.width / source.width)));
  pixelHeight = std::max(1.0, std::round(pixelHeight * (shown.height / source.height)));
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
      if (window && window->windowID == static_cast<uint32_t>(number)) return true;
    }
    return false;
  };
  std::vector<uint32_t> pixels;
  try {
    pixels.resize(width * height);
  } catch (const std::bad_alloc&) {
    error = "The screenshot's " + std::to_string(width) + " x " + std::to_string(height) +
            " pixels could not be allocated";
    return nullptr;
  }
  for (size_t row = 0; row < height; ++row) {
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
    completion = state().content;
  }
  onFrameworkThread([=, handler = std::move(completionHandler)] {
    if (completion.kind == sim::Completion::kNothing) return handler(nullptr, std::nullopt);
    if (completion.kind == sim::Completion::kError) {
      return handler(nullptr, Error{completion.errorDescription});
    }
    if (!sim_screen::captureAccess()) return handler(nullptr, Error{kDeclined});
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
    handler(std::move(content), std::nullopt);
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
  onFrameworkThread([=, handler = std::move(completionHandler)] {
    if (completion.kind == sim::Completion::kNothing) return handler(nullptr, std::nullopt);
    if (completion.kind == sim::Completion::kError) {
      return handler(nullptr, Error{completion.errorDescription});
    }
    if (!sim_screen::captureAccess()) return handler(nullptr, Error{kDeclined});
    if (!filter || !configuration) return handler(nullptr, Error{"The request is invalid"});
    std::string error;
    ImageRef image = shoot(*filter, *configuration, forcedSize, error);
    if (!image) return handler(nullptr, Error{error});
    handler(std::move(image), std::nullopt);
  });
}

void sim::setShareableContentCompletion(Completion completion) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().content = std::move(completion);
}

void sim::setScreenshotCompletion(Completion completion) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().screenshot = std::move(completion);
}

void sim::setScreenshotImageSize(std::optional<std::pair<size_t, size_t>> size) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().screenshotSize = size;
}

}  // namespace vumo::platform::sck
