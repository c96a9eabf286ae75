// The recognition engine alone, as the floor that a warm recognizeText is measured against: the
// same library and data, languages eng+chi_sim, the page's layout analysed first, one engine kept
// warm, on this program's one thread. Run by bench/vumo-ocr.mjs; never by ctest.
//   build/bench/ocr_engine_bench
// Reads lines of "<calls> <image path>" on standard input; for each, recognizes the image `calls`
// times and answers with one line of JSON: the wall and processor time of each call in ms and the
// text of the last one. An image not asked for just before is first decoded with the image
// library and recognized once untimed, to warm the engine on it; the first also costs the
// engine's start, which is answered apart.
#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_clocks.h"

namespace {

using vumo::bench::processorMs;
using vumo::bench::wallMs;

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// One recognition of the image, taking what the recognizer takes from it: each line's text, box
// and confidence. Answers the lines' texts.
std::string recognize(tesseract::TessBaseAPI& engine, Pix* pix) {
  engine.SetImage(pix);
  std::string text;
  if (engine.Recognize(nullptr) == 0) {
    std::unique_ptr<tesseract::ResultIterator> it(engine.GetIterator());
    if (it && !it->Empty(tesseract::RIL_TEXTLINE)) {
      do {
        std::unique_ptr<char[]> line(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
        int left = 0, top = 0, right = 0, bottom = 0;
        it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom);
        (void)it->Confidence(tesseract::RIL_TEXTLINE);
        std::string one = line ? line.get() : "";
        while (!one.empty() && (one.back() == '\n' || one.back() == ' ')) one.pop_back();
        if (!text.empty()) text += " / ";
        text += one;
      } while (it->Next(tesseract::RIL_TEXTLINE));
    }
  }
  engine.Clear();
  return text;
}

}  // namespace

int main() {
  // One thread, as the recognizer runs each recognition.
  omp_set_max_active_levels(0);
  setMsgSeverity(L_SEVERITY_NONE);
  const char* prefix = std::getenv("TESSDATA_PREFIX");
  const std::string data = prefix && *prefix ? prefix : "/usr/share/tesseract-ocr/5/tessdata";
  const std::string languages =
      std::getenv("OCR_LANGUAGES") ? std::getenv("OCR_LANGUAGES") : "eng+chi_sim";
  tesseract::TessBaseAPI engine;
  engine.SetVariable("debug_file", "/dev/null");
  bool started = false;
  std::string current;  // the image last asked for, decoded and recognized once already
  Pix* pix = nullptr;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream fields(line);
    int calls = 0;
    std::string path;
    fields >> calls >> std::ws;
    std::getline(fields, path);
    std::ostringstream answer;
    if (path != current) {
      pixDestroy(&pix);
      current.clear();
      if (!(pix = pixRead(path.c_str()))) {
        std::cout << "{\"error\":" << jsonString("cannot read " + path) << "}" << std::endl;
        continue;
      }
      current = path;
      if (!started) {
        const double begun = wallMs();
        if (engine.Init(data.c_str(), languages.c_str(), tesseract::OEM_DEFAULT) != 0) {
          std::cout << "{\"error\":\"the engine did not start\"}" << std::endl;
          return 1;
        }
        engine.SetPageSegMode(tesseract::PSM_AUTO);
        recognize(engine, pix);
        answer << "\"startup\":" << wallMs() - begun << ",";
        started = true;
      } else {
        recognize(engine, pix);  // warm on this image, as the addon's first call is
      }
    }
    std::string text;
    std::ostringstream wall, cpu;
    for (int call = 0; call < calls; ++call) {
      const double w = wallMs(), c = processorMs();
      text = recognize(engine, pix);
      wall << (call ? "," : "") << wallMs() - w;
      cpu << (call ? "," : "") << processorMs() - c;
    }
    std::cout << "{" << answer.str() << "\"wall\":[" << wall.str() << "],\"cpu\":[" << cpu.str()
              << "],\"text\":" << jsonString(text) << "}" << std::endl;
  }
  pixDestroy(&pix);
  return 0;
}
