// Invariant: any bytes decode to a refusal and no image, or to an image within the pixel limit,
// 1-bit, 8-bit grey or 32-bit colour, whose rows hold its width and lie whole in its buffer.
#include <leptonica/allheaders.h>

#include <cstddef>
#include <cstdint>

#include "image_decode.h"
#include "image_decode_parts.h"

namespace ocr = vumo::platform::tesseract_recognizer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ocr::PixRef pix;
  const ocr::Decoded decoded = ocr::decode(data, size, pix);
  if (decoded != ocr::Decoded::kImage) {
    if (pix) __builtin_trap();
    return 0;
  }
  if (!pix) __builtin_trap();
  const int64_t width = pixGetWidth(pix.get()), height = pixGetHeight(pix.get());
  const int64_t depth = pixGetDepth(pix.get()), wpl = pixGetWpl(pix.get());
  if (!ocr::withinPixelLimit(width, height) || (depth != 1 && depth != 8 && depth != 32) ||
      wpl != (width * depth + 31) / 32 || !pixGetData(pix.get())) {
    __builtin_trap();
  }
  // Every word read, so that the sanitizer sees the buffer hold all of them.
  const l_uint32* words = pixGetData(pix.get());
  l_uint32 sum = 0;
  for (int64_t i = 0; i < wpl * height; ++i) sum += words[i];
  volatile l_uint32 sink = sum;
  (void)sink;
  return 0;
}
