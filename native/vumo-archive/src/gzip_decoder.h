// Decoder of a gzip file over zlib's raw inflate: the first header is parsed when the decoder is
// made, the deflate data is inflated on read, and each member's trailer (CRC-32 and length) is
// checked when its deflate data ends. Members follow one another as one stream, as gzip readers
// take them; zero bytes after the last member are padding. Other bytes there end the stream and
// are reported by `trailingGarbage`.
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

  // Whether bytes that are neither a gzip member nor zero padding followed the last member; known
  // once `read` has returned 0.
  bool trailingGarbage() const { return trailingGarbage_; }

 private:
  void parseHeader();
  void checkTrailer();
  // After a member's trailer: true when another member follows (its header parsed).
  bool startNextMember();

  BufferedReader& input_;
  z_stream zs_{};
  bool zsReady_ = false;
  std::optional<IoError> headerError_;
  bool memberEnded_ = false;
  bool finished_ = false;
  bool trailingGarbage_ = false;
  uint32_t crc_ = 0;
  uint32_t length_ = 0;
};

}  // namespace vumo::archive
