#include "vumo/platform/workspace_icons.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "vumo/platform/file_io.h"
#include "vumo/platform/sim_control.h"
#include "vumo/platform/unique_fd.h"

namespace vumo::platform {
namespace {

struct State {
  std::mutex mutex;
  std::map<std::string, RgbaImage> applicationIcons;
};

State& state() {
  static auto* s = new State();
  return *s;
}

sim::ResetRegistrar reset([] {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().applicationIcons.clear();
});

// A stored icon: magic, width and height (little-endian), then the pixels deflated.
constexpr char kMagic[8] = {'V', 'U', 'M', 'O', 'I', 'C', 'N', '1'};

std::string iconFilePath(const std::string& path, bool isDirectory) {
  if (isDirectory) return path + (path.ends_with('/') ? "" : "/") + "Icon\r";
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  std::string dir = slash == std::string::npos ? "." : trimmed.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  return dir + (dir.ends_with('/') ? "" : "/") + "._" + name;
}

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t getU32(const std::string& in, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
  return v;
}

// Written under a fresh name and renamed into place, so that neither a reader nor a link
// planted at a predictable name ever sees half an icon.
bool writeAtomically(const std::string& target, const std::string& bytes) {
  std::string temp = target + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  fchmod(fd, 0644);
  bool written = true;
  for (size_t at = 0; written && at < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      written = false;
    else
      at += static_cast<size_t>(n);
  }
  if (close(fd) != 0) written = false;
  if (!written || rename(temp.c_str(), target.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

// The icons this system makes are at most 1024 pixels on a side; a stored one claiming more is
// not ours, and its size bounds what is read and inflated.
constexpr uint32_t kMaxStoredIconSide = 1024;
constexpr size_t kHeaderBytes = sizeof kMagic + 8;

// The start of an open sidecar, up to `want` bytes (fewer at its end).
bool readStart(int fd, std::string& out, size_t want) {
  out.resize(want);
  size_t got = 0;
  while (got < want) {
    ssize_t n = read(fd, out.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}

bool holdsOurMagic(const std::string& header) {
  return header.size() >= sizeof kMagic && std::memcmp(header.data(), kMagic, sizeof kMagic) == 0;
}

// Sidecars are anyone's files: never followed through a link, never blocked on, and read only as
// far as their header allows.
std::optional<RgbaImage> readStoredIcon(const std::string& file) {
  UniqueFd fd;
  if (openRegularFile(file, fd, FinalLink::Refuse) != 0) return std::nullopt;
  std::string header;
  if (!readStart(fd.get(), header, kHeaderBytes) || header.size() < kHeaderBytes ||
      !holdsOurMagic(header)) {
    return std::nullopt;
  }
  uint32_t width = getU32(header, 8);
  uint32_t height = getU32(header, 12);
  if (width == 0 || height == 0 || width > kMaxStoredIconSide || height > kMaxStoredIconSide) {
    return std::nullopt;
  }
  uLongf size = static_cast<uLongf>(width) * height * 4;
  std::string deflated;
  if (readFileDescriptor(fd.get(), deflated, compressBound(size)) != 0) return std::nullopt;
  RgbaImage image;
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.pixels.resize(size);
  if (uncompress(image.pixels.data(), &size, reinterpret_cast<const Bytef*>(deflated.data()),
                 deflated.size()) != Z_OK ||
      size != image.pixels.size()) {
    return std::nullopt;
  }
  return image;
}

// A sidecar may be written where there is none or where it holds one of our icons; one holding
// anything else (other metadata on a shared volume, a link, a FIFO) is left alone.
bool mayWriteSidecar(const std::string& file) {
  UniqueFd fd;
  int error = openRegularFile(file, fd, FinalLink::Refuse);
  if (error == ENOENT) return true;
  std::string header;
  return error == 0 && readStart(fd.get(), header, sizeof kMagic) && holdsOurMagic(header);
}

// The generic icons: a plain shape in a transparent square.
RgbaImage genericIcon(bool folder) {
  RgbaImage image{32, 32, std::vector<uint8_t>(32 * 32 * 4, 0)};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      bool inside =
          folder ? (y >= 8 && y < 28 && x >= 2 && x < 30) : (y >= 2 && y < 30 && x >= 6 && x < 26);
      if (!inside) continue;
      uint8_t* p = &image.pixels[(y * 32 + x) * 4];
      if (folder) {
        p[0] = 0x5a, p[1] = 0xaf, p[2] = 0xf0;
      } else {
        p[0] = 0xf4, p[1] = 0xf4, p[2] = 0xf4;
      }
      p[3] = 0xff;
    }
  }
  return image;
}

}  // namespace

bool setIconForFile(const std::string& path, const RgbaImage& image, uint64_t options) {
  struct stat st;
  if (path.empty() || lstat(path.c_str(), &st) != 0) return false;
  if (image.width <= 0 || image.height <= 0 ||
      static_cast<uint32_t>(image.width) > kMaxStoredIconSide ||
      static_cast<uint32_t>(image.height) > kMaxStoredIconSide ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return false;
  }
  const std::string file = iconFilePath(path, S_ISDIR(st.st_mode));
  if (!mayWriteSidecar(file)) return false;
  uLongf bound = compressBound(image.pixels.size());
  std::string bytes(kMagic, sizeof kMagic);
  putU32(bytes, static_cast<uint32_t>(image.width));
  putU32(bytes, static_cast<uint32_t>(image.height));
  size_t header = bytes.size();
  bytes.resize(header + bound);
  if (compress2(reinterpret_cast<Bytef*>(bytes.data() + header), &bound, image.pixels.data(),
                image.pixels.size(), Z_DEFAULT_COMPRESSION) != Z_OK) {
    return false;
  }
  bytes.resize(header + bound);
  return writeAtomically(file, bytes);
}

RgbaImage iconForFile(const std::string& path) {
  struct stat st;
  bool exists = !path.empty() && lstat(path.c_str(), &st) == 0;
  bool directory = exists && S_ISDIR(st.st_mode);
  if (exists) {
    if (auto custom = readStoredIcon(iconFilePath(path, directory))) return *custom;
  }
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    auto it = state().applicationIcons.find(path);
    if (it != state().applicationIcons.end()) return it->second;
  }
  return genericIcon(directory);
}

void sim::setApplicationIcon(const std::string& path, const RgbaImage& image) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().applicationIcons[path] = image;
}

}  // namespace vumo::platform
