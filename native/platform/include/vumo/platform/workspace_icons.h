// Icons the workspace shows for files: custom icons set on files and folders, application
// icons, and the generic icons of folders and documents. Images cross as straight-alpha RGBA
// bitmaps, rows from the top.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vumo::platform {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes
};

// Gives the item a custom icon (setIcon:forFile:options:), at most 1024 pixels on a side. False
// when the item does not exist or the icon cannot be stored. On this system a folder keeps its
// icon in its "Icon\r" file and any other item in the "._<name>" file beside it; such a file that
// holds anything but an icon stored here is not replaced (false).
bool setIconForFile(const std::string& path, const RgbaImage& image, uint64_t options);
// The icon shown for the path: its custom icon, an application's icon or a generic icon (a
// generic document icon for a path that does not exist).
RgbaImage iconForFile(const std::string& path);

namespace sim {
// The icon of the application bundle at `path`.
void setApplicationIcon(const std::string& path, const RgbaImage& image);
}  // namespace sim

}  // namespace vumo::platform
