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
#include <utility>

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
// default; the host's standard error is not theirs to write to.
void prepareLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    setMsgSeverity(L_SEVERITY_NONE);
    leptSetStderrHandler(discardMessage);
    // A process-wide setting: set once, before any engine exists, rather than by each engine.
    tesseract::TessBaseAPI api;
    api.SetVariable("debug_file", "/dev/null");
  });
}

struct Starter {
  std::mutex mutex;
  ThreadStarter start;
};

Starter& starter() {
  static auto* s = new Starter();  // lives as long as the process, as the threads it starts
  return *s;
}

std::thread startThread(std::function<void()> body) {
  ThreadStarter start;
  {
    std::lock_guard<std::mutex> lock(starter().mutex);
    start = starter().start;
  }
  return start ? start(std::move(body)) : std::thread(std::move(body));
}

// The thread of one engine, where all of the engine's work runs, one job at a time: the host's
// pool thread that carries a recognition hands it the job and waits. Run on whichever pool thread
// was free, an engine's recognitions went from thread to thread, and on a busy machine small
// images took a tenth longer, some two fifths, than on a thread that stays with the engine.
class EngineThread {
 public:
  enum class Ran { kDone, kNotStarted, kThrew };

  EngineThread() = default;
  ~EngineThread() { stop(); }
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;

  // Runs `job` there, starting the thread first when it is not running, and waits for it to end.
  // `error` describes why the thread could not start, or what the job threw.
  Ran run(const std::function<void()>& job, std::string& error) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!thread_.joinable()) {
      stopping_ = false;
      try {
        thread_ = startThread([this] { serve(); });
      } catch (const std::exception& e) {
        error = std::string("The recognition could not be started: ") + e.what();
        return Ran::kNotStarted;
      }
    }
    job_ = &job;
    thrown_ = nullptr;
    done_ = false;
    wake_.notify_all();
    wake_.wait(lock, [this] { return done_; });
    job_ = nullptr;
    if (!thrown_) return Ran::kDone;
    error = "The text in the image could not be recognized";
    try {
      std::rethrow_exception(std::exchange(thrown_, nullptr));
    } catch (const std::exception& e) {
      error = error + ": " + e.what();
    } catch (...) {
    }
    return Ran::kThrew;
  }

  // Ends the thread, idle, and joins it; the next job starts another.
  void stop() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) thread.join();
  }

 private:
  // What a job throws ends the job, never the thread; it is answered to the one waiting.
  void serve() noexcept {
    try {
      setCurrentThreadName("vumo-ocr-engine");
    } catch (...) {
    }
    // The engine would spread a recognition over OpenMP threads of its own that spin while they
    // wait, which starves a host that already runs several recognitions at once: each engine
    // works on its thread alone. The setting belongs to the thread that makes it.
    omp_set_max_active_levels(0);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return (job_ && !done_) || stopping_; });
      if (!job_ || done_) return;  // stopping, with no job left
      const std::function<void()>* job = job_;
      lock.unlock();
      std::exception_ptr thrown;
      try {
        (*job)();
      } catch (...) {
        thrown = std::current_exception();
      }
      lock.lock();
      thrown_ = thrown;
      done_ = true;
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  const std::function<void()>* job_ = nullptr;
  std::exception_ptr thrown_;
  bool done_ = false;
  bool stopping_ = false;
};

// An engine initialised for one language set and correction setting, and its thread. The engine
// is made by the first job on that thread, so that its data lies in the thread's arena.
struct Engine {
  std::unique_ptr<tesseract::TessBaseAPI> api;
  EngineThread thread;  // stopped and joined before the engine goes
};

std::unique_ptr<tesseract::TessBaseAPI> startEngine(const std::string& languages, bool correction,
                                                    std::string& error) {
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
  // The page's layout is analysed first, as the command line does, and the lines are found
  // wherever they stand; read as one block of text, a page of small text or of blocks apart
  // from one another costs the engine far more.
  engine->SetPageSegMode(tesseract::PSM_AUTO);
  return engine;
}

using Clock = std::chrono::steady_clock;

// Engines for each language set and correction setting, kept warm for reuse. An engine serves
// one recognition at a time, so concurrent requests take further engines; a setting never holds
// more engines than it had recognitions at once, and a new engine replaces another setting's
// surplus. Engines beyond one per setting are freed once they sat idle for kEngineIdleLimit, by
// a thread of the pool's own that runs only while such engines exist.
class EnginePool {
 public:
  using EngineRef = std::unique_ptr<Engine>;

  // An idle engine of the setting, or a new one that its first job starts.
  EngineRef take(const std::string& key) {
    EngineRef surplus;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto& idle = idle_[key];
      if (!idle.empty()) {
        EngineRef engine = std::move(idle.back().engine);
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
    try {
      return std::make_unique<Engine>();
    } catch (...) {
      drop(nullptr);
      throw;
    }
  }

  // Back from a recognition: kept warm when it was started.
  void give(const std::string& key, EngineRef engine) {
    if (!engine->api) return drop(std::move(engine));
    std::lock_guard<std::mutex> lock(mutex_);
    --busy_;
    auto& idle = idle_[key];
    idle.push_back({std::move(engine), Clock::now()});
    if (idle.size() > 1 && !reaperRunning_) {
      if (reaper_.joinable()) reaper_.join();  // it ended by itself and touches nothing more
      stopping_ = false;
      try {
        reaper_ = startThread([this] {
          setCurrentThreadName("vumo-ocr-idle");
          reap();
        });
        reaperRunning_ = true;
      } catch (const std::exception&) {
        // No thread to spare: the surplus stays until a later recognition tries again.
      }
    }
    wake_.notify_all();
  }

  // Back from a recognition that left it in no state to serve another.
  void drop(EngineRef engine) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --busy_;
    }
    engine.reset();
  }

  // Frees the engines beyond one per setting that have been idle since before `now` less the
  // idle limit; returns how many engines are left, busy or idle.
  size_t releaseIdle(Clock::time_point now) {
    std::vector<EngineRef> freed;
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

  // Joins the pool's thread and the threads of the idle engines, which stay warm without one;
  // the next surplus engine or recognition starts them again.
  void stopThreads() {
    std::thread reaper;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      reaper = std::move(reaper_);
      for (auto& [key, idle] : idle_) {
        for (Idle& engine : idle) engine.engine->thread.stop();  // idle: it ends at once
      }
    }
    wake_.notify_all();
    if (reaper.joinable()) reaper.join();
  }

 private:
  struct Idle {
    EngineRef engine;
    Clock::time_point since;
  };

  size_t engineCountLocked() const {
    size_t count = busy_;
    for (const auto& [key, idle] : idle_) count += idle.size();
    return count;
  }

  // Mutex held. The most recently returned engine of each setting stays.
  std::optional<Clock::time_point> collectExpired(Clock::time_point now,
                                                  std::vector<EngineRef>& freed) {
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
      std::vector<EngineRef> freed;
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
  EnginePool::EngineRef engine = pool().take(key);
  std::string failure;
  bool recognized = false;
  const std::function<void()> job = [&] {
    tesseract::TessBaseAPI* api = engine->api.get();
    if (!api) {
      engine->api = startEngine(languages, request.usesLanguageCorrection, failure);
      if (!(api = engine->api.get())) return;
    }
    api->SetImage(pix.get());
    // The engine works on a copy of its own: the decoded image goes now rather than stay beside
    // it for the whole recognition (a sixth of a gigabyte at the largest size).
    pix.reset();
    // Only what the engine found when it asked counts: a limit that passes while it finishes its
    // last line does not undo a recognition that ran to its end.
    if (api->Recognize(watch.monitor()) != 0 || watch.reason() != Watch::Stop::kNone) {
      api->Clear();
      failure = watch.reason() != Watch::Stop::kNone
                    ? watch.description()
                    : "The text in the image could not be recognized";
      return;
    }
    std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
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
    api->Clear();
    recognized = true;
  };
  switch (engine->thread.run(job, failure)) {
    case EngineThread::Ran::kDone:
      pool().give(key, std::move(engine));
      break;
    case EngineThread::Ran::kNotStarted:
      pool().give(key, std::move(engine));  // a warm engine is as good as before
      break;
    case EngineThread::Ran::kThrew:
      pool().drop(std::move(engine));  // it stopped half-way through: it serves no other
      results.clear();
      break;
  }
  if (!recognized) errorDescription = failure;
  return recognized;
}

size_t releaseIdleEngines(std::chrono::steady_clock::time_point now) {
  return pool().releaseIdle(now);
}

size_t engineCount() { return pool().engineCount(); }

void stopIdleThreads() { pool().stopThreads(); }

void setThreadStarter(ThreadStarter start) {
  std::lock_guard<std::mutex> lock(starter().mutex);
  starter().start = std::move(start);
}

}  // namespace vumo::platform::tesseract_recognizer
