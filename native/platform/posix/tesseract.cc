#include "tesseract.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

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

// Both libraries report through standard error by default; the host's standard error is not
// theirs to write to.
void silenceLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    setMsgSeverity(L_SEVERITY_NONE);
    // A process-wide setting: set once, before any engine exists, rather than by each engine.
    tesseract::TessBaseAPI api;
    api.SetVariable("debug_file", "/dev/null");
  });
}

struct PixRelease {
  void operator()(PIX* pix) const { pixDestroy(&pix); }
};
using PixRef = std::unique_ptr<PIX, PixRelease>;

// Engines initialised for one language set and correction setting, kept for reuse. An engine
// serves one recognition at a time, so concurrent requests take further engines.
class EnginePool {
 public:
  using Engine = std::unique_ptr<tesseract::TessBaseAPI>;

  Engine take(const std::string& languages, bool correction, std::string& error) {
    const std::string key = languages + (correction ? "|correct" : "|plain");
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto& idle = idle_[key];
      if (!idle.empty()) {
        Engine engine = std::move(idle.back());
        idle.pop_back();
        return engine;
      }
    }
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
      return nullptr;
    }
    return engine;
  }

  void give(const std::string& languages, bool correction, Engine engine) {
    engine->Clear();
    std::lock_guard<std::mutex> lock(mutex_);
    idle_[languages + (correction ? "|correct" : "|plain")].push_back(std::move(engine));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<Engine>> idle_;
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

PixRef decode(const uint8_t* data, size_t size) {
  PixRef pix(pixReadMem(data, size));
  if (!pix) return nullptr;
  if (pixGetColormap(pix.get())) {
    pix.reset(pixRemoveColormap(pix.get(), REMOVE_CMAP_BASED_ON_SRC));
  } else if (pixGetDepth(pix.get()) == 16) {
    pix.reset(pixConvert16To8(pix.get(), L_MS_BYTE));
  } else if (pixGetDepth(pix.get()) == 2 || pixGetDepth(pix.get()) == 4) {
    pix.reset(pixConvertTo8(pix.get(), 0));
  }
  if (pix && pixGetDepth(pix.get()) == 32 && pixGetSpp(pix.get()) == 4) {
    // Transparent areas read as a white page rather than as whatever colour they hide.
    pix.reset(pixAlphaBlendUniform(pix.get(), 0xffffff00));
  }
  return pix;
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

}  // namespace

std::optional<std::vector<std::string>> supportedLanguages(std::string* error) {
  std::vector<std::string> tags;
  for (const Language* language : installedLanguages()) tags.push_back(language->tag);
  return tags;
}

bool perform(const TextRecognitionRequest& request, const uint8_t* data, size_t size,
             std::vector<RecognizedTextObservation>& results, std::string& errorDescription) {
  silenceLibraries();
  results.clear();
  const std::string languages = languageSet(request);
  if (languages.empty()) {
    errorDescription = "None of the requested recognition languages is supported";
    return false;
  }
  PixRef pix = decode(data, size);
  if (!pix) {
    errorDescription = "The image data could not be decoded";
    return false;
  }
  const double width = pixGetWidth(pix.get());
  const double height = pixGetHeight(pix.get());
  EnginePool::Engine engine =
      pool().take(languages, request.usesLanguageCorrection, errorDescription);
  if (!engine) return false;
  engine->SetImage(pix.get());
  if (engine->Recognize(nullptr) != 0) {
    pool().give(languages, request.usesLanguageCorrection, std::move(engine));
    errorDescription = "The text in the image could not be recognized";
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
  pool().give(languages, request.usesLanguageCorrection, std::move(engine));
  return true;
}

}  // namespace vumo::platform::tesseract_recognizer
