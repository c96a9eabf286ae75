// Decoder of one gzip member over zlib's raw inflate: the header is parsed when the decoder is
// made, the deflate data is inflated on read, and the trailer's CRC-32 and length are checked
// when the deflate data ends. Bytes after the first member are not looked at.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>

#include "byte_stream.h"
#include "io_error.h"

namespace vumo::archive {

class GzipDecoder : public ByteSource {
 public:
  // Parses the header at once. A header error is kept and thrown by the first read, so that it
  // surfaces where the data is first asked for.
  explicit GzipDecoder(BufferedReader& input);
  ~GzipDecoder() override;
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  size_t read(uint8_t* out, size_t capacity) override;

 private:
  void parseHeader();
  void checkTrailer();

  BufferedReader& input_;
  z_stream zs_{};
  bool zsReady_ = false;
  std::optional<IoError> headerError_;
  bool finished_ = false;
  bool trailerChecked_ = false;
  uint32_t crc_ = 0;
  uint32_t length_ = 0;
};

}  // namespace vumo::archive
