// The screen-capture framework: shareable content, content filters and screenshots. Requests
// complete once, on the framework's own threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vumo/platform/appkit.h"
#include "vumo/platform/graphics.h"

namespace vumo::platform::sck {

struct Error {
  std::string localizedDescription;
};

struct Display {
  uint32_t displayID = 0;
  Rect frame;  // global points
};

struct Window {
  uint32_t windowID = 0;
  Rect frame;  // global points, top-left origin
  bool onScreen = true;
};

struct ShareableContent {
  std::vector<std::shared_ptr<const Display>> displays;
  std::vector<std::shared_ptr<const Window>> windows;
};

// Either argument may be empty; the handler is called exactly once.
using ShareableContentHandler =
    std::function<void(std::shared_ptr<const ShareableContent>, std::optional<Error>)>;
void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                         ShareableContentHandler completionHandler);

class ContentFilter {
 public:
  ContentFilter(std::shared_ptr<const Display> display,
                std::vector<std::shared_ptr<const Window>> excludingWindows)
      : display_(std::move(display)), excluded_(std::move(excludingWindows)) {}
  const std::shared_ptr<const Display>& display() const { return display_; }
  const std::vector<std::shared_ptr<const Window>>& excludedWindows() const { return excluded_; }

 private:
  std::shared_ptr<const Display> display_;
  std::vector<std::shared_ptr<const Window>> excluded_;
};

// 'BGRA', packed blue, green, red, alpha.
constexpr uint32_t kPixelFormat32BGRA = 0x42475241;

class StreamConfiguration {
 public:
  void setWidth(size_t width) { width_ = width; }
  void setHeight(size_t height) { height_ = height; }
  void setPixelFormat(uint32_t format) { pixelFormat_ = format; }
  // Points within the display; an empty rectangle means the whole display.
  void setSourceRect(Rect rect) { sourceRect_ = rect; }
  void setShowsCursor(bool shows) { showsCursor_ = shows; }
  size_t width() const { return width_; }
  size_t height() const { return height_; }
  uint32_t pixelFormat() const { return pixelFormat_; }
  Rect sourceRect() const { return sourceRect_; }
  bool showsCursor() const { return showsCursor_; }

 private:
  size_t width_ = 0;
  size_t height_ = 0;
  uint32_t pixelFormat_ = kPixelFormat32BGRA;
  Rect sourceRect_;
  bool showsCursor_ = true;
};

using ScreenshotHandler = std::function<void(ImageRef, std::optional<Error>)>;
void captureImage(std::shared_ptr<const ContentFilter> filter,
                  std::shared_ptr<const StreamConfiguration> configuration,
                  ScreenshotHandler completionHandler);

namespace sim {
// How the next requests complete: normally, with an error of the given description, or with
// neither a result nor an error. Reset returns both to normal.
struct Completion {
  enum Kind { kNormal, kError, kNothing } kind = kNormal;
  std::string errorDescription;
};
void setShareableContentCompletion(Completion completion);
void setScreenshotCompletion(Completion completion);
// Screenshots come back at this size instead of the configured one.
void setScreenshotImageSize(std::optional<std::pair<size_t, size_t>> size);
}  // namespace sim

}  // namespace vumo::platform::sck
