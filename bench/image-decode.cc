// How long the recognizer's decoder takes over each image given, and what it made of it: the
// format's own cost beside PNG of the same page. Run by bench/image-formats.sh; never by ctest.
//   build/bench/image_decode_bench [rounds=15] IMAGE...
// Each image is read into memory and decoded `rounds` times after one untimed decoding; prints
// the median wall and processor time of a decoding, the decoded size and bits per pixel, and
// megapixels a second.
#include <leptonica/allheaders.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_clocks.h"
#include "image_decode.h"

namespace ocr = vumo::platform::tesseract_recognizer;

namespace {

using vumo::bench::processorMs;
using vumo::bench::wallMs;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1, rounds = 15;
  if (argc > 1 && std::all_of(argv[1], argv[1] + std::char_traits<char>::length(argv[1]),
                              [](char c) { return c >= '0' && c <= '9'; })) {
    rounds = std::max(1, std::atoi(argv[1]));
    first = 2;
  }
  std::printf("%-36s %9s %11s %10s %4s %10s %10s %8s\n", "image", "bytes", "size", "result", "bpp",
              "wall ms", "cpu ms", "Mpx/s");
  for (int i = first; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    ocr::PixRef pix;
    const ocr::Decoded result = ocr::decode(bytes.data(), bytes.size(), pix);
    std::vector<double> wall, cpu;
    for (int r = 0; r < rounds; ++r) {
      ocr::PixRef again;
      const double w0 = wallMs(), c0 = processorMs();
      ocr::decode(bytes.data(), bytes.size(), again);
      cpu.push_back(processorMs() - c0);
      wall.push_back(wallMs() - w0);
    }
    const char* name = std::strrchr(argv[i], '/') ? std::strrchr(argv[i], '/') + 1 : argv[i];
    const int width = pix ? pixGetWidth(pix.get()) : 0, height = pix ? pixGetHeight(pix.get()) : 0;
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const char* outcome = result == ocr::Decoded::kImage      ? "read"
                          : result == ocr::Decoded::kTooLarge ? "too large"
                                                              : "undecodable";
    std::printf("%-36s %9zu %11s %10s %4d %10.2f %10.2f %8.1f\n", name, bytes.size(), size.c_str(),
                outcome, pix ? pixGetDepth(pix.get()) : 0, median(wall), median(cpu),
                width * double(height) / 1e3 / median(wall));
  }
  return 0;
}
