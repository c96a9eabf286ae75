#include "tesseract.h"

#include <jpeglib.h>
#include <leptonica/allheaders.h>
#include <malloc.h>
#include <omp.h>
#include <png.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "vumo/platform/thread_name.h"

namespace vumo::platform::tesseract_recognizer {
namespace {

// Tesseract's language data against the tags the system's recognizer uses, in the order the
// supported list reports them.
struct Language {
  const char* code;
  const char* tag;
};
constexpr Language kLanguages[] = {
    {"eng", "en-US"}, {"fra", "fr-FR"}, {"ita", "it-IT"},       {"deu", "de-DE"},
    {"spa", "es-ES"}, {"por", "pt-BR"}, {"chi_sim", "zh-Hans"}, {"chi_tra", "zh-Hant"},
    {"kor", "ko-KR"}, {"jpn", "ja-JP"}, {"rus", "ru-RU"},       {"ukr", "uk-UA"},
    {"tha", "th-TH"}, {"vie", "vi-VT"},
};

std::string dataDirectory() {
  if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix) return prefix;
  return "/usr/share/tesseract-ocr/5/tessdata";
}

std::vector<const Language*> installedLanguages() {
  std::vector<const Language*> out;
  std::error_code ec;
  const std::filesystem::path dir = dataDirectory();
  for (const Language& language : kLanguages) {
    if (std::filesystem::exists(dir / (std::string(language.code) + ".traineddata"), ec)) {
      out.push_back(&language);
    }
  }
  return out;
}

bool sameTag(const std::string& a, const char* b) {
  return std::equal(a.begin(), a.end(), b, b + std::strlen(b), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

void discardMessage(const char*) {}

// The engine, its image library and the decoders under it report through standard error by
// default; the host's standard error is not theirs to write to. The engine spreads each
// recognition over OpenMP threads that spin while they wait, which starves a host that already
// runs several recognitions on its own pool threads: each recognition runs on its caller alone.
// That setting belongs to the calling thread, so every call makes it.
void prepareLibraries() {
  omp_set_max_active_levels(0);
  static std::once_flag once;
  std::call_once(once, [] {
    setMsgSeverity(L_SEVERITY_NONE);
    leptSetStderrHandler(discardMessage);
    // A process-wide setting: set once, before any engine exists, rather than by each engine.
    tesseract::TessBaseAPI api;
    api.SetVariable("debug_file", "/dev/null");
  });
}

struct PixRelease {
  void operator()(PIX* pix) const { pixDestroy(&pix); }
};
using PixRef = std::unique_ptr<PIX, PixRelease>;

using Clock = std::chrono::steady_clock;

// Engines initialised for one language set and correction setting, kept warm for reuse. An
// engine serves one recognition at a time, so concurrent requests take further engines; a
// setting never holds more engines than it had recognitions at once, and a new engine replaces
// another setting's surplus. Engines beyond one per setting are freed once they sat idle for
// kEngineIdleLimit, by a thread of the pool's own that runs only while such engines exist.
class EnginePool {
 public:
  using Engine = std::unique_ptr<tesseract::TessBaseAPI>;

  Engine take(const std::string& key, const std::string& languages, bool correction,
              std::string& error) {
    Engine surplus;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto& idle = idle_[key];
      if (!idle.empty()) {
        Engine engine = std::move(idle.back().engine);
        idle.pop_back();
        ++busy_;
        return engine;
      }
      ++busy_;
      // A new engine takes the place of another setting's surplus, so that the engines never
      // outnumber the recognitions that ran at once by more than the one warm per setting.
      for (auto& [other, spare] : idle_) {
        if (spare.size() > 1) {
          surplus = std::move(spare.front().engine);
          spare.erase(spare.begin());
          break;
        }
      }
    }
    surplus.reset();
    auto engine = std::make_unique<tesseract::TessBaseAPI>();
    std::vector<std::string> names;
    std::vector<std::string> values;
    if (!correction) {
      // Language correction is the dictionaries' work.
      names = {"load_system_dawg", "load_freq_dawg"};
      values = {"0", "0"};
    }
    if (engine->Init(dataDirectory().c_str(), languages.c_str(), tesseract::OEM_DEFAULT, nullptr, 0,
                     &names, &values, false) != 0) {
      error = "The recognition languages could not be loaded";
      std::lock_guard<std::mutex> lock(mutex_);
      --busy_;
      return nullptr;
    }
    // The page's layout is analysed first, as the command line does, and the lines are found
    // wherever they stand; read as one block of text, a page of small text or of blocks apart
    // from one another costs the engine far more.
    engine->SetPageSegMode(tesseract::PSM_AUTO);
    return engine;
  }

  void give(const std::string& key, Engine engine) {
    engine->Clear();
    std::lock_guard<std::mutex> lock(mutex_);
    --busy_;
    auto& idle = idle_[key];
    idle.push_back({std::move(engine), Clock::now()});
    if (idle.size() > 1 && !reaperRunning_) {
      if (reaper_.joinable()) reaper_.join();  // it ended by itself and touches nothing more
      stopping_ = false;
      try {
        reaper_ = std::thread([this] {
          setCurrentThreadName("vumo-ocr-idle");
          reap();
        });
        reaperRunning_ = true;
      } catch (const std::system_error&) {
        // No thread to spare: the surplus stays until a later recognition tries again.
      }
    }
    wake_.notify_all();
  }

  // Frees the engines beyond one per setting that have been idle since before `now` less the
  // idle limit; returns how many engines are left, busy or idle.
  size_t releaseIdle(Clock::time_point now) {
    std::vector<Engine> freed;
    size_t left = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      collectExpired(now, freed);
      left = engineCountLocked();
    }
    if (!freed.empty()) {
      freed.clear();
      malloc_trim(0);  // the engines' memory goes back to the system, not to an idle arena
    }
    return left;
  }

  size_t engineCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return engineCountLocked();
  }

  // Joins the pool's thread; the next surplus engine starts it again.
  void stopReaper() {
    std::thread reaper;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      reaper = std::move(reaper_);
    }
    wake_.notify_all();
    if (reaper.joinable()) reaper.join();
  }

 private:
  struct Idle {
    Engine engine;
    Clock::time_point since;
  };

  size_t engineCountLocked() const {
    size_t count = busy_;
    for (const auto& [key, idle] : idle_) count += idle.size();
    return count;
  }

  // Mutex held. The most recently returned engine of each setting stays.
  std::optional<Clock::time_point> collectExpired(Clock::time_point now,
                                                  std::vector<Engine>& freed) {
    std::optional<Clock::time_point> next;
    for (auto& [key, idle] : idle_) {
      // Oldest first; the last one is the one kept warm.
      for (size_t i = 0; i + 1 < idle.size();) {
        if (now - idle[i].since >= kEngineIdleLimit) {
          freed.push_back(std::move(idle[i].engine));
          idle.erase(idle.begin() + i);
        } else {
          if (!next || idle[i].since + kEngineIdleLimit < *next)
            next = idle[i].since + kEngineIdleLimit;
          ++i;
        }
      }
    }
    return next;
  }

  void reap() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      std::vector<Engine> freed;
      std::optional<Clock::time_point> next = collectExpired(Clock::now(), freed);
      if (!freed.empty()) {
        lock.unlock();
        freed.clear();
        malloc_trim(0);
        lock.lock();
        continue;
      }
      if (!next) break;  // nothing left to free: a later surplus starts the thread again
      wake_.wait_until(lock, *next, [&] { return stopping_; });
    }
    reaperRunning_ = false;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, std::vector<Idle>> idle_;
  size_t busy_ = 0;
  std::thread reaper_;
  bool reaperRunning_ = false;
  bool stopping_ = false;
};

EnginePool& pool() {
  static auto* p = new EnginePool();  // lives as long as the process
  return *p;
}

// Tesseract's line for the recognizer's language set.
std::string languageSet(const TextRecognitionRequest& request) {
  std::vector<const Language*> installed = installedLanguages();
  std::vector<const Language*> chosen;
  if (request.automaticallyDetectsLanguage) {
    chosen = installed;
  } else {
    for (const std::string& tag : request.recognitionLanguages) {
      for (const Language* language : installed) {
        if (sameTag(tag, language->tag) &&
            std::find(chosen.begin(), chosen.end(), language) == chosen.end()) {
          chosen.push_back(language);
        }
      }
    }
    if (chosen.empty() && request.recognitionLanguages.empty() && !installed.empty() &&
        installed.front() == &kLanguages[0]) {
      chosen.push_back(installed.front());  // the default, English
    }
  }
  std::string out;
  for (const Language* language : chosen) {
    if (!out.empty()) out += "+";
    out += language->code;
  }
  return out;
}

bool withinPixelLimit(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= kMaxDecodedPixels;
}

enum class Decoded { kImage, kUndecodable, kTooLarge };

// A grey source stays 8-bit: the engine reads that as it is, where it would fold three equal
// channels back into one, at a cost, and threshold them one by one.
enum class Pixels { kGrey, kRgb };

// One row of packed bytes, one (grey) or three (RGB) a pixel, into the image.
void setRow(PIX* pix, uint32_t y, const uint8_t* in, Pixels pixels) {
  l_uint32* line = pixGetData(pix) + static_cast<size_t>(y) * pixGetWpl(pix);
  const uint32_t width = pixGetWidth(pix);
  if (pixels == Pixels::kGrey) {
    for (uint32_t x = 0; x < width; ++x) SET_DATA_BYTE(line, x, in[x]);
  } else {
    for (uint32_t x = 0; x < width; ++x, in += 3) composeRGBPixel(in[0], in[1], in[2], line + x);
  }
}

uint32_t bigEndian32(const uint8_t* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

// The bytes a PNG's image data inflates to: a filter byte and the packed pixels of each row,
// of each of the seven passes when interlaced.
uint64_t pngRowBytes(uint32_t width, uint32_t height, uint8_t depth, uint8_t colourType,
                     bool interlaced) {
  constexpr uint8_t kChannels[] = {1, 0, 3, 1, 2, 0, 4};
  const uint64_t bits = uint64_t{depth} * (colourType < 7 ? kChannels[colourType] : 4);
  auto rows = [&](uint64_t w, uint64_t h) { return w && h ? h * (1 + (w * bits + 7) / 8) : 0; };
  if (!interlaced) return rows(width, height);
  struct Pass {
    uint32_t x, y, dx, dy;
  };
  constexpr Pass kPasses[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                              {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  uint64_t total = 0;
  for (const Pass& p : kPasses) {
    total += rows(width > p.x ? (width - p.x + p.dx - 1) / p.dx : 0,
                  height > p.y ? (height - p.y + p.dy - 1) / p.dy : 0);
  }
  return total;
}

// Inflates a PNG's image data into scratch space, only to count it.
class PngDataCount {
 public:
  PngDataCount() { ready_ = inflateInit(&stream_) == Z_OK; }
  ~PngDataCount() {
    if (ready_) inflateEnd(&stream_);
  }
  PngDataCount(const PngDataCount&) = delete;
  PngDataCount& operator=(const PngDataCount&) = delete;

  // False once the data inflates to more than `limit` bytes. Damage ends the count quietly:
  // the decoder judges that.
  bool add(const uint8_t* data, uint32_t size, uint64_t limit) {
    stream_.next_in = const_cast<Bytef*>(data);
    stream_.avail_in = size;
    while (ready_ && stream_.avail_in > 0) {
      uint8_t scratch[16384];
      stream_.next_out = scratch;
      stream_.avail_out = sizeof scratch;
      const int status = inflate(&stream_, Z_NO_FLUSH);
      if (stream_.total_out > limit) return false;
      if (status != Z_OK) ready_ = false;  // the end of the stream, or damage
    }
    return true;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

bool isPngChunk(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// The ancillary chunks that change the decoded pixels; every critical chunk is kept as well,
// so that the decoder refuses the ones it does not know as before.
bool pngChunkDecodes(const uint8_t* type) {
  if (!(type[0] & 0x20)) return true;
  for (const char* name : {"tRNS", "gAMA", "cHRM", "sRGB", "sBIT"}) {
    if (isPngChunk(type, name)) return true;
  }
  return false;
}

// PNG through the library's simplified reader, which reports failures in the image record
// rather than on standard error. Transparent areas read as a white page rather than as
// whatever colour they hide.
Decoded decodePng(const uint8_t* data, size_t size, PixRef& out) {
  // The header chunk comes first: its size is checked before the library reads further.
  if (size < 24) return Decoded::kUndecodable;
  if (!withinPixelLimit(bigEndian32(data + 16), bigEndian32(data + 20))) return Decoded::kTooLarge;
  std::optional<PngForDecoding> png = pngForDecoding(data, size);
  if (!png) return Decoded::kUndecodable;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png->bytes.data(), png->bytes.size())) {
    return Decoded::kUndecodable;
  }
  if (!withinPixelLimit(image.width, image.height)) {
    png_image_free(&image);
    return Decoded::kTooLarge;
  }
  const Pixels pixels =
      (image.format & PNG_FORMAT_FLAG_COLOR) && !png->greyPalette ? Pixels::kRgb : Pixels::kGrey;
  image.format = pixels == Pixels::kGrey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
  std::vector<uint8_t> rows(PNG_IMAGE_SIZE(image));
  const png_color white = {0xff, 0xff, 0xff};
  if (!png_image_finish_read(&image, &white, rows.data(), 0, nullptr)) {
    png_image_free(&image);
    return Decoded::kUndecodable;
  }
  out.reset(pixCreate(image.width, image.height, pixels == Pixels::kGrey ? 8 : 32));
  if (!out) return Decoded::kUndecodable;
  const size_t stride = PNG_IMAGE_ROW_STRIDE(image);
  for (uint32_t y = 0; y < image.height; ++y) {
    setRow(out.get(), y, rows.data() + y * stride, pixels);
  }
  return Decoded::kImage;
}

// The part of a GIF that its decoder is given: the header and global colour table, the first
// image (descriptor, colour table and data), then the trailer. The image library keeps only
// the first image, but its decoder reads and keeps every block of the file before handing it
// over: millions of one-pixel frames, or of extension sub-blocks, cost it seconds and
// gigabytes. False, with `tooLarge` set where that is why, when the blocks do not hold together
// up to the end of the first image or its size is over the limit.
bool gifFirstImage(const uint8_t* data, size_t size, std::vector<uint8_t>& out, bool& tooLarge) {
  auto little16 = [&](size_t at) { return static_cast<int64_t>(data[at] | (data[at + 1] << 8)); };
  auto colourTable = [](uint8_t flags) {
    return (flags & 0x80) ? 3 * (size_t{2} << (flags & 7)) : 0;
  };
  // The data sub-blocks from `at`, up to and including their terminator.
  auto skipSubBlocks = [&](size_t at) -> size_t {
    while (at < size && data[at] != 0) at += size_t{data[at]} + 1;
    return at < size ? at + 1 : 0;
  };
  if (size < 13) return false;
  tooLarge = !withinPixelLimit(little16(6), little16(8));
  const size_t header = 13 + colourTable(data[10]);
  size_t at = header;
  while (!tooLarge && at < size) {
    const uint8_t block = data[at];
    if (block == 0x21) {  // an extension: its label, then sub-blocks
      if (at + 2 > size || !(at = skipSubBlocks(at + 2))) return false;
    } else if (block == 0x2C) {  // an image: its descriptor, colours, code size, sub-blocks
      if (at + 11 > size) return false;
      tooLarge = !withinPixelLimit(little16(at + 5), little16(at + 7));
      const size_t start = at;
      at += 10 + colourTable(data[at + 9]) + 1;
      if (tooLarge || at >= size || !(at = skipSubBlocks(at))) return false;
      out.assign(data, data + header);
      out.insert(out.end(), data + start, data + at);
      out.push_back(0x3B);  // the trailer
      return true;
    } else {
      return false;  // the trailer before any image, or no block at all
    }
  }
  return false;
}

// Other formats through the image library, once its header reading has told the size.
Decoded decodeOther(const uint8_t* data, size_t size, PixRef& out) {
  l_int32 format = 0, width = 0, height = 0, bps = 0, spp = 0, colormapped = 0;
  if (pixReadHeaderMem(data, size, &format, &width, &height, &bps, &spp, &colormapped) != 0) {
    return Decoded::kUndecodable;
  }
  if (!withinPixelLimit(width, height)) return Decoded::kTooLarge;
  PixRef pix(pixReadMem(data, size));
  if (!pix) return Decoded::kUndecodable;
  if (pixGetColormap(pix.get())) {
    pix.reset(pixRemoveColormap(pix.get(), REMOVE_CMAP_BASED_ON_SRC));
  } else if (pixGetDepth(pix.get()) == 16) {
    pix.reset(pixConvert16To8(pix.get(), L_MS_BYTE));
  } else if (pixGetDepth(pix.get()) == 2 || pixGetDepth(pix.get()) == 4) {
    pix.reset(pixConvertTo8(pix.get(), 0));
  }
  if (pix && pixGetDepth(pix.get()) == 32 && pixGetSpp(pix.get()) == 4) {
    pix.reset(pixAlphaBlendUniform(pix.get(), 0xffffff00));
  }
  out = std::move(pix);
  return out ? Decoded::kImage : Decoded::kUndecodable;
}

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf escape;
};

[[noreturn]] void leaveJpeg(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->escape, 1);
}
void dropJpegMessage(j_common_ptr) {}

// Called as the decoder reads on: a scan beyond the limit ends the decoding as damage does.
void limitJpegScans(j_common_ptr common) {
  if (reinterpret_cast<j_decompress_ptr>(common)->input_scan_number > kMaxJpegScans) {
    common->err->error_exit(common);
  }
}

// CMYK rows to RGB rows, in place. Adobe's files hold the inks inverted (255 for none).
void cmykToRgb(uint8_t* row, uint32_t width, bool inverted) {
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t* in = row + 4 * x;
    unsigned ink[4];
    for (int i = 0; i < 4; ++i) ink[i] = inverted ? in[i] : 255 - in[i];
    for (int i = 0; i < 3; ++i) row[3 * x + i] = static_cast<uint8_t>(ink[i] * ink[3] / 255);
  }
}

// JPEG with the library's messages dropped: a damaged file's warnings would otherwise reach
// standard error. No object with a destructor lives between setjmp and a jump back to it.
Decoded decodeJpeg(const uint8_t* data, size_t size, PixRef& out) {
  jpeg_decompress_struct info;
  JpegErrors errors;
  jpeg_progress_mgr progress{};
  progress.progress_monitor = limitJpegScans;
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = leaveJpeg;
  errors.manager.output_message = dropJpegMessage;
  // Set between setjmp and a jump back, read after it.
  PIX* volatile pix = nullptr;
  uint8_t* volatile row = nullptr;
  volatile Decoded result = Decoded::kUndecodable;
  if (setjmp(errors.escape) == 0) {
    jpeg_create_decompress(&info);
    info.progress = &progress;
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    if (!withinPixelLimit(info.image_width, info.image_height)) {
      result = Decoded::kTooLarge;
    } else {
      const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
      const Pixels pixels = info.jpeg_color_space == JCS_GRAYSCALE ? Pixels::kGrey : Pixels::kRgb;
      info.out_color_space = pixels == Pixels::kGrey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
      jpeg_start_decompress(&info);
      pix = pixCreate(info.output_width, info.output_height, pixels == Pixels::kGrey ? 8 : 32);
      row = static_cast<uint8_t*>(
          std::malloc(static_cast<size_t>(info.output_width) * info.output_components));
      if (pix && row) {
        while (info.output_scanline < info.output_height) {
          const JDIMENSION y = info.output_scanline;
          JSAMPROW rows = row;
          if (jpeg_read_scanlines(&info, &rows, 1) != 1) break;
          if (cmyk) cmykToRgb(row, info.output_width, info.saw_Adobe_marker);
          setRow(pix, y, row, pixels);
        }
        if (info.output_scanline == info.output_height) {
          jpeg_finish_decompress(&info);
          result = Decoded::kImage;
        }
      }
    }
  }
  std::free(row);
  jpeg_destroy_decompress(&info);
  PIX* decoded = pix;
  if (result == Decoded::kImage) {
    out.reset(decoded);
  } else {
    pixDestroy(&decoded);
  }
  return result;
}

// The image's size is checked against the limit from its header, before anything is
// allocated for its pixels.
Decoded decode(const uint8_t* data, size_t size, PixRef& out) {
  // The format test reads a fixed number of leading bytes.
  uint8_t head[16] = {};
  std::memcpy(head, data, std::min(size, sizeof head));
  l_int32 format = IFF_UNKNOWN;
  findFileFormatBuffer(head, &format);
  if (format == IFF_PNG) return decodePng(data, size, out);
  if (format == IFF_JFIF_JPEG) return decodeJpeg(data, size, out);
  if (format == IFF_GIF) {
    std::vector<uint8_t> first;
    bool tooLarge = false;
    if (!gifFirstImage(data, size, first, tooLarge)) {
      return tooLarge ? Decoded::kTooLarge : Decoded::kUndecodable;
    }
    return decodeOther(first.data(), first.size(), out);
  }
  return decodeOther(data, size, out);
}

uint32_t decodeUtf8(const std::string& s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  uint32_t c = byte(i);
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (extra) c &= 0x3F >> extra;
  size_t k = 1;
  for (; k <= static_cast<size_t>(extra) && i + k < s.size(); ++k)
    c = (c << 6) | (byte(i + k) & 0x3F);
  i += k;
  return c;
}

bool isHan(uint32_t c) {
  return (c >= 0x3000 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x2FFFF);
}

// The line's text without the line break, and without the blanks the engine puts between
// Chinese characters, which the text does not have.
std::string lineText(const char* raw) {
  std::string text(raw ? raw : "");
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::string out;
  uint32_t previous = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    uint32_t c = decodeUtf8(text, i);
    if (c == ' ' && isHan(previous)) {
      size_t next = i;
      while (next < text.size() && text[next] == ' ') ++next;
      size_t probe = next;
      if (next < text.size() && isHan(decodeUtf8(text, probe))) {
        i = next;
        continue;
      }
    }
    out.append(text, start, i - start);
    previous = c;
  }
  return out;
}

// Stops a recognition once its time limit has passed or its caller has cancelled it. The
// engine asks as it goes from line to line; it does not ask while it analyses the page's
// layout, which comes first, so the watch is also asked before that.
class Watch {
 public:
  enum class Stop { kNone, kTimeLimit, kCancelled };

  Watch(const TimeLimit& timeLimit, const std::atomic<bool>* cancelled)
      : timeLimit_(timeLimit), deadline_(timeLimit.now() + timeLimit.limit), cancelled_(cancelled) {
    monitor_.cancel = [](void* self, int) {
      return static_cast<Watch*>(self)->stop() != Stop::kNone;
    };
    monitor_.cancel_this = this;
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Why the recognition must stop now, if it must; the first reason found stays.
  Stop stop() {
    if (stop_ == Stop::kNone) {
      if (cancelled_ && cancelled_->load(std::memory_order_relaxed)) {
        stop_ = Stop::kCancelled;
      } else if (timeLimit_.now() >= deadline_) {
        stop_ = Stop::kTimeLimit;
      }
    }
    return stop_;
  }

  // The reason found so far, without asking again.
  Stop reason() const { return stop_; }

  std::string description() const {
    if (stop_ == Stop::kCancelled) return "The recognition was cancelled";
    return "The recognition took too long: it was stopped after " +
           std::to_string(
               std::chrono::duration_cast<std::chrono::seconds>(timeLimit_.limit).count()) +
           " seconds";
  }

  tesseract::ETEXT_DESC* monitor() { return &monitor_; }

 private:
  const TimeLimit& timeLimit_;
  const std::chrono::steady_clock::time_point deadline_;
  const std::atomic<bool>* cancelled_;
  Stop stop_ = Stop::kNone;
  tesseract::ETEXT_DESC monitor_;
};

}  // namespace

std::optional<std::vector<std::string>> supportedLanguages(std::string* error) {
  std::vector<std::string> tags;
  for (const Language* language : installedLanguages()) tags.push_back(language->tag);
  return tags;
}

std::optional<PngForDecoding> pngForDecoding(const uint8_t* data, size_t size) {
  PngForDecoding png;
  size_t at = std::min<size_t>(size, 8);
  png.bytes.assign(data, data + at);
  std::optional<uint64_t> dataLimit;  // known from the header chunk, which comes first
  bool indexed = false;               // the pixels are palette indices
  PngDataCount count;
  while (size - at >= 12) {
    const uint32_t length = bigEndian32(data + at);
    const uint8_t* type = data + at + 4;
    if (length > size - at - 12) break;  // running past the end: the decoder sees the damage
    const uint8_t* body = type + 4;
    if (isPngChunk(type, "IHDR") && at == 8 && length >= 13) {
      dataLimit =
          pngRowBytes(bigEndian32(body), bigEndian32(body + 4), body[8], body[9], body[12] != 0) +
          kPngDataMargin;
      indexed = body[9] == 3;
    } else if (isPngChunk(type, "PLTE") && indexed) {
      // A colour image may carry a suggested palette too; only an indexed image's is its
      // colours.
      png.greyPalette = length % 3 == 0;
      for (uint32_t i = 0; i + 2 < length; i += 3) {
        png.greyPalette &= body[i] == body[i + 1] && body[i] == body[i + 2];
      }
    } else if (isPngChunk(type, "IDAT") && dataLimit && !count.add(body, length, *dataLimit)) {
      return std::nullopt;
    }
    if (pngChunkDecodes(type)) png.bytes.insert(png.bytes.end(), data + at, body + length + 4);
    at += size_t{length} + 12;
    if (isPngChunk(type, "IEND")) return png;
  }
  png.bytes.insert(png.bytes.end(), data + at, data + size);
  return png;
}

int decodedBitsPerPixel(const uint8_t* data, size_t size) {
  PixRef pix;
  return decode(data, size, pix) == Decoded::kImage ? pixGetDepth(pix.get()) : 0;
}

bool perform(const TextRecognitionRequest& request, const uint8_t* data, size_t size,
             std::vector<RecognizedTextObservation>& results, std::string& errorDescription,
             const TimeLimit& timeLimit) {
  results.clear();
  Watch watch(timeLimit, request.cancelled.get());
  auto stopped = [&] {
    if (watch.stop() == Watch::Stop::kNone) return false;
    errorDescription = watch.description();
    return true;
  };
  if (stopped()) return false;
  prepareLibraries();
  const std::string languages = languageSet(request);
  if (languages.empty()) {
    errorDescription = "None of the requested recognition languages is supported";
    return false;
  }
  PixRef pix;
  switch (decode(data, size, pix)) {
    case Decoded::kImage:
      break;
    case Decoded::kUndecodable:
      errorDescription = "The image data could not be decoded";
      return false;
    case Decoded::kTooLarge:
      errorDescription = "The image is too large: it claims more than " +
                         std::to_string(kMaxDecodedPixels) + " pixels or a side over " +
                         std::to_string(kMaxImageSide);
      return false;
  }
  const double width = pixGetWidth(pix.get());
  const double height = pixGetHeight(pix.get());
  const std::string key = languages + (request.usesLanguageCorrection ? "|correct" : "|plain");
  if (stopped()) return false;
  EnginePool::Engine engine =
      pool().take(key, languages, request.usesLanguageCorrection, errorDescription);
  if (!engine) return false;
  engine->SetImage(pix.get());
  // Only what the engine found when it asked counts: a limit that passes while it finishes its
  // last line does not undo a recognition that ran to its end.
  if (engine->Recognize(watch.monitor()) != 0 || watch.reason() != Watch::Stop::kNone) {
    pool().give(key, std::move(engine));
    errorDescription = watch.reason() != Watch::Stop::kNone
                           ? watch.description()
                           : "The text in the image could not be recognized";
    return false;
  }
  std::unique_ptr<tesseract::ResultIterator> it(engine->GetIterator());
  if (it && !it->Empty(tesseract::RIL_TEXTLINE)) {
    do {
      std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      int left = 0, top = 0, right = 0, bottom = 0;
      if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
      RecognizedTextObservation observation;
      float confidence = std::clamp(it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f, 0.0f, 1.0f);
      observation.candidates.push_back({lineText(raw.get()), confidence});
      // Pixel box from the top-left corner to a normalized one from the bottom-left corner.
      observation.boundingBox = {left / width, 1.0 - bottom / height, (right - left) / width,
                                 (bottom - top) / height};
      results.push_back(std::move(observation));
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }
  it.reset();
  pool().give(key, std::move(engine));
  return true;
}

size_t releaseIdleEngines(std::chrono::steady_clock::time_point now) {
  return pool().releaseIdle(now);
}

size_t engineCount() { return pool().engineCount(); }

void stopIdleEngineRelease() { pool().stopReaper(); }

}  // namespace vumo::platform::tesseract_recognizer
