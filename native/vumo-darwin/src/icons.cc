#include "icons.h"

#include "image.h"
#include "vumo/platform/workspace_icons.h"

namespace vumo::darwin {
namespace {

constexpr double kIconSide = 1024;
constexpr int kDataUrlSide = 64;
// The image is drawn into 1024 by 1024 pixels; a source of more than 4096 by 4096 pixels' worth
// is refused like an undecodable one rather than costing the host hundreds of megabytes.
constexpr uint64_t kMaxSourcePixels = uint64_t{4096} * 4096;

}  // namespace

platform::Rect fitInSquare(double w, double h, double side) {
  double width = side;
  double height = side;
  if (w > h) {
    height = h * side / w;
  } else {
    width = w * side / h;
  }
  return {(side - width) * 0.5, (side - height) * 0.5, width, height};
}

bool setIconForFile(const std::string& path, const uint8_t* data, size_t size) {
  std::optional<Bitmap> image = decodeImage(data, size, kMaxSourcePixels);
  if (!image) return false;
  double w = image->width;
  double h = image->height;
  if (w <= 0 || h <= 0) return false;
  std::optional<Bitmap> icon =
      transparentBitmap(static_cast<int>(kIconSide), static_cast<int>(kIconSide));
  if (!icon) return false;
  drawImage(*icon, *image, fitInSquare(w, h, kIconSide));
  return platform::setIconForFile(path, *icon, 0);
}

std::optional<std::string> iconDataUrl(const std::string& path) {
  Bitmap icon = platform::iconForFile(path);
  std::optional<Bitmap> bitmap = transparentBitmap(kDataUrlSide, kDataUrlSide);
  if (!bitmap) return std::nullopt;
  drawImage(*bitmap, icon, {0, 0, kDataUrlSide, kDataUrlSide});
  std::optional<std::vector<uint8_t>> png = encodePng(*bitmap);
  if (!png || png->empty()) return std::nullopt;
  return "data:image/png;base64," + base64(*png);
}

}  // namespace vumo::darwin
