/*
 * Tests square fitting of icons, setting custom icons on files and folders, icon data URLs and
 * base64 encoding, using the sim desktop and a temporary directory. Source images are solid RGBA
 * bitmaps encoded to PNG. Results are checked by sampling alpha and colour bytes of the
 * 1024-square icon read back through iconForFile. A local base64 decoder reverses iconDataUrl's
 * payload so the PNG can be decoded and inspected.
 */
#include "icons.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "image.h"
#include "vumo/platform/sim_control.h"
#include "vumo/platform/workspace_icons.h"

namespace vumo::darwin {
namespace {

namespace fs = std::filesystem;
namespace p = vumo::platform;

Bitmap solid(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  Bitmap image{width, height, {}};
  // Four bytes per pixel, with alpha always 255.
  for (int i = 0; i < width * height; ++i) image.pixels.insert(image.pixels.end(), {r, g, b, 255});
  return image;
}

std::vector<uint8_t> png(const Bitmap& bitmap) { return *encodePng(bitmap); }

uint8_t alphaAt(const Bitmap& image, int x, int row) {
  // Pixels are row-major RGBA, so alpha sits at offset 3. Example: x 512, row 256, width 1024
  // gives (256 * 1024 + 512) * 4 + 3.
  return image.pixels[(static_cast<size_t>(row) * image.width + x) * 4 + 3];
}

std::vector<uint8_t> unbase64(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    // Every other character, '/' included, maps to 63.
    return c == '+' ? 62 : 63;
  };
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    // Padding ends the data, and the leftover bits are dropped.
    if (c == '=') break;
    bits = (bits << 6) | value(c);
    count += 6;
    // Each character adds 6 bits, and a byte is emitted once 8 are available. Example: "Zg" adds
    // 25 and then 32, giving 1632 with 12 bits; 1632 >> 4 = 102, which is 'f'.
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>((bits >> count) & 0xff));
    }
  }
  return out;
}

class IconsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p::sim::resetDesktop();
    char pattern[] = "/tmp/vumo-darwin-icons-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(const std::string& name) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << "x";
    return path;
  }

  fs::path dir_;
};

TEST(IconFit, FitsAndCentresInTheSquare) {
  const struct {
    double w, h;
    p::Rect rect;
  } cases[] = {{2000, 1000, {0, 256, 1024, 512}},
               {1000, 2000, {256, 0, 512, 1024}},
               {5, 5, {0, 0, 1024, 1024}}};
  for (const auto& c : cases) {
    p::Rect r = fitInSquare(c.w, c.h, 1024);
    EXPECT_EQ(r.x, c.rect.x);
    EXPECT_EQ(r.y, c.rect.y);
    EXPECT_EQ(r.width, c.rect.width);
    EXPECT_EQ(r.height, c.rect.height);
  }
}

TEST_F(IconsTest, WideImageIsCentredVerticallyInATransparentIcon) {
  std::string path = file("doc.txt");
  auto bytes = png(solid(200, 100, 255, 0, 0));
  ASSERT_TRUE(setIconForFile(path, bytes.data(), bytes.size()));
  // For a plain file, the icon is written to the AppleDouble sidecar "._doc.txt" next to it.
  EXPECT_TRUE(fs::exists(dir_ / "._doc.txt"));
  Bitmap icon = p::iconForFile(path);
  ASSERT_EQ(icon.width, 1024);
  ASSERT_EQ(icon.height, 1024);
  // The scaled 1024x512 image covers rows 256 to 767, so rows 255 and 768 stay transparent.
  EXPECT_EQ(alphaAt(icon, 512, 255), 0);
  EXPECT_EQ(alphaAt(icon, 512, 256), 255);
  EXPECT_EQ(alphaAt(icon, 0, 767), 255);
  EXPECT_EQ(alphaAt(icon, 1023, 512), 255);
  EXPECT_EQ(alphaAt(icon, 512, 768), 0);
  EXPECT_EQ(icon.pixels[(512 * 1024 + 512) * 4], 255);  // red
}

TEST_F(IconsTest, TallImageIsCentredHorizontallyOnAFolder) {
  fs::create_directory(dir_ / "Folder");
  std::string path = (dir_ / "Folder").string();
  auto bytes = png(solid(10, 20, 0, 0, 255));
  ASSERT_TRUE(setIconForFile(path, bytes.data(), bytes.size()));
  // A folder's icon goes into an "Icon\r" file inside the folder.
  EXPECT_TRUE(fs::exists(dir_ / "Folder" / "Icon\r"));
  Bitmap icon = p::iconForFile(path);
  // 10x20 scales to 512x1024 and covers columns 256 to 767.
  EXPECT_EQ(alphaAt(icon, 255, 0), 0);
  EXPECT_EQ(alphaAt(icon, 256, 0), 255);
  EXPECT_EQ(alphaAt(icon, 767, 1023), 255);
  EXPECT_EQ(alphaAt(icon, 768, 512), 0);
}

TEST_F(IconsTest, UndecodableBytesOrMissingItemLeaveIconsAlone) {
  std::string path = file("a.txt");
  auto good = png(solid(4, 4, 0, 255, 0));
  ASSERT_TRUE(setIconForFile(path, good.data(), good.size()));
  const uint8_t junk[] = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  EXPECT_FALSE(setIconForFile(path, junk, sizeof junk));
  EXPECT_FALSE(setIconForFile(path, nullptr, 0));
  // Offset +1 is the green channel of the centre pixel, which the failed calls left unchanged.
  EXPECT_EQ(p::iconForFile(path).pixels[(512 * 1024 + 512) * 4 + 1], 255);  // still green
  EXPECT_FALSE(setIconForFile((dir_ / "missing").string(), good.data(), good.size()));
  // A failure on a missing item must not leave a sidecar behind.
  EXPECT_FALSE(fs::exists(dir_ / "._missing"));
}

// An image of more pixels than any icon source needs is refused as an undecodable one is, before
// it is decoded.
TEST_F(IconsTest, ImageOfTooManyPixelsIsRefused) {
  const std::string path = (dir_ / "doc.txt").string();
  std::ofstream(path) << "x";
  std::vector<uint8_t> huge =
      png(Bitmap{4097, 4096, std::vector<uint8_t>(size_t{4097} * 4096 * 4, 0)});
  EXPECT_FALSE(setIconForFile(path, huge.data(), huge.size()));
  EXPECT_FALSE(fs::exists(dir_ / "._doc.txt"));
}

TEST_F(IconsTest, DataUrlIsA64PixelPngOfTheIcon) {
  p::sim::setApplicationIcon("/Applications/Vumo.app", solid(16, 16, 10, 20, 30));
  for (const std::string& path :
       {std::string("/Applications/Vumo.app"), (dir_ / "missing").string(), dir_.string()}) {
    auto url = iconDataUrl(path);
    ASSERT_TRUE(url) << path;
    const std::string prefix = "data:image/png;base64,";
    ASSERT_EQ(url->rfind(prefix, 0), 0u);
    auto bytes = unbase64(url->substr(prefix.size()));
    // The decode cap of 64 * 64 pixels rejects any image larger than the expected size.
    auto image = decodeImage(bytes.data(), bytes.size(), 64 * 64);
    ASSERT_TRUE(image) << path;
    EXPECT_EQ(image->width, 64);
    EXPECT_EQ(image->height, 64);
  }
  auto url = iconDataUrl("/Applications/Vumo.app");
  // 22 is the length of the "data:image/png;base64," prefix.
  auto bytes = unbase64(url->substr(22));
  Bitmap image = *decodeImage(bytes.data(), bytes.size(), 64 * 64);
  for (size_t i = 0; i < image.pixels.size(); i += 4) {
    // Every pixel keeps the source's red 10 and blue 30 and stays opaque.
    ASSERT_EQ(image.pixels[i], 10);
    ASSERT_EQ(image.pixels[i + 2], 30);
    ASSERT_EQ(image.pixels[i + 3], 255);
  }
}

TEST(Base64, EncodesWithPadding) {
  const struct {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64(std::vector<uint8_t>(c.in.begin(), c.in.end())), c.out);
  }
}

}  // namespace
}  // namespace vumo::darwin
