/*
 * Decodes a gzip file, which may hold several members, from a BufferedReader into the caller's
 * buffers through zlib's raw inflate. The constructor parses the first header through
 * HeaderReader, which takes bytes one at a time and keeps the running CRC that the FHCRC flag
 * checks. Any failure is stored in headerError_ for read to throw. read runs inflate over whatever
 * fill exposes, consumes only what inflate took, and adds each member's output to crc_ and
 * length_. When a member ends, the next read checks its trailer, then starts the next member or
 * finishes the stream.
 */
#include "gzip_decoder.h"

#include <algorithm>
#include <string>
#include <vector>

namespace vumo::archive {
namespace {

constexpr uint8_t kFlagHeaderCrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
// The three high flag bits are reserved by the gzip format, so a header that sets any of them is
// refused.
constexpr uint8_t kFlagReserved = 0xe0;
// Names and comments longer than this are refused rather than buffered without bound.
constexpr size_t kMaxHeaderField = 65535;

IoError malformedHeader(const char* what) {
  return IoError::plain(IoKind::InvalidInput, std::string("invalid gzip header: ") + what);
}

IoError headerEndedEarly() {
  return IoError::plain(IoKind::UnexpectedEof, "gzip header ended early");
}

// Header bytes pulled from the buffered input, with the running CRC the FHCRC flag checks.
class HeaderReader {
 public:
  explicit HeaderReader(BufferedReader& input) : input_(input) {}

  // Every byte read, skipped ones included, feeds the running CRC, because the FHCRC check covers
  // the whole header before it. An empty input throws UnexpectedEof.
  uint8_t byte() {
    auto [data, size] = input_.fill();
    if (size == 0) throw headerEndedEarly();
    uint8_t b = data[0];
    input_.consume(1);
    crc_ = crc32(crc_, &b, 1);
    return b;
  }
  void skip(size_t count) {
    for (size_t i = 0; i < count; ++i) byte();
  }
  // The terminator is tested before the length, so up to 65535 non-NUL bytes followed by a NUL
  // pass, and a 65536th non-NUL byte throws.
  void zeroTerminated() {
    for (size_t length = 0;; ++length) {
      if (byte() == 0) return;
      if (length >= kMaxHeaderField) {
        throw IoError::plain(IoKind::InvalidInput, "gzip header field too long");
      }
    }
  }
  uint32_t crc() const { return static_cast<uint32_t>(crc_); }

 private:
  BufferedReader& input_;
  // zlib's starting CRC value, before any byte is added.
  uLong crc_ = crc32(0, nullptr, 0);
};

}  // namespace

// When the header fails, zsReady_ stays false. The destructor then skips inflateEnd, and every
// read throws the kept error.
GzipDecoder::GzipDecoder(BufferedReader& input) : input_(input) {
  try {
    parseHeader();
  } catch (const IoError& error) {
    headerError_ = error;
    return;
  }
  // Negative window bits make zlib inflate bare deflate data with no wrapper, because the gzip
  // header and trailer are handled here.
  if (inflateInit2(&zs_, -MAX_WBITS) != Z_OK) {
    headerError_ = IoError::plain(IoKind::OutOfMemory, "cannot start the deflate decoder");
    return;
  }
  zsReady_ = true;
  crc_ = static_cast<uint32_t>(crc32(0, nullptr, 0));
}

GzipDecoder::~GzipDecoder() {
  if (zsReady_) inflateEnd(&zs_);
}

void GzipDecoder::parseHeader() {
  HeaderReader header(input_);
  if (header.byte() != 0x1f || header.byte() != 0x8b) throw malformedHeader("bad magic");
  if (header.byte() != Z_DEFLATED) throw malformedHeader("unknown compression method");
  uint8_t flags = header.byte();
  if (flags & kFlagReserved) throw malformedHeader("reserved flags set");
  header.skip(6);  // mtime, extra flags, operating system
  if (flags & kFlagExtra) {
    // FEXTRA's length is a little-endian 16-bit count; for example, bytes 0x10 0x00 skip 16 bytes.
    size_t length = header.byte();
    length |= static_cast<size_t>(header.byte()) << 8;
    header.skip(length);
  }
  if (flags & kFlagName) header.zeroTerminated();
  if (flags & kFlagComment) header.zeroTerminated();
  if (flags & kFlagHeaderCrc) {
    // The expected value is the low 16 bits of the CRC of every header byte so far. It is taken
    // before the stored bytes are read, because reading them also feeds the running CRC.
    uint16_t expected = static_cast<uint16_t>(header.crc() & 0xffff);
    uint16_t stored = header.byte();
    stored |= static_cast<uint16_t>(header.byte() << 8);
    if (stored != expected) throw malformedHeader("header checksum mismatch");
  }
}

// The first byte is inspected without being consumed. An empty input ends the stream cleanly, a
// zero starts the padding scan, 0x1f begins a new member, and any other byte is trailing garbage
// left in the input.
bool GzipDecoder::startNextMember() {
  auto [data, available] = input_.fill();
  if (available == 0) return false;
  if (data[0] == 0) {
    // Padding to a block size: zero bytes to the end are no member.
    for (;;) {
      auto [bytes, size] = input_.fill();
      if (size == 0) return false;
      if (std::find_if(bytes, bytes + size, [](uint8_t b) { return b != 0; }) != bytes + size) {
        trailingGarbage_ = true;
        return false;
      }
      input_.consume(size);
    }
  }
  if (data[0] != 0x1f) {
    trailingGarbage_ = true;
    return false;
  }
  parseHeader();
  // Resetting reuses the decoder state already allocated, instead of starting it again for each
  // member.
  if (inflateReset(&zs_) != Z_OK) {
    throw IoError::plain(IoKind::InvalidInput, "cannot restart the deflate decoder");
  }
  crc_ = static_cast<uint32_t>(crc32(0, nullptr, 0));
  length_ = 0;
  return true;
}

size_t GzipDecoder::read(uint8_t* out, size_t capacity) {
  if (headerError_) throw *headerError_;
  // One loop, not a call per member: a file may hold any number of empty members.
  for (;;) {
    if (finished_) return 0;
    if (memberEnded_) {
      // The trailer is checked once the data before it has been handed out, so that everything
      // the stream held is delivered before a mismatch is reported.
      memberEnded_ = false;
      checkTrailer();
      if (!startNextMember()) {
        finished_ = true;
        return 0;
      }
    }
    // With no room, nothing is inflated, but any pending member end above has still been handled.
    if (capacity == 0) return 0;
    auto [data, available] = input_.fill();
    if (available == 0) {
      throw IoError::plain(IoKind::UnexpectedEof, "deflate stream ended early");
    }
    zs_.next_in = const_cast<Bytef*>(data);
    // Counts are clamped to zlib's uInt range; input beyond it stays buffered for a later pass.
    zs_.avail_in = static_cast<uInt>(std::min<size_t>(available, UINT32_MAX));
    zs_.next_out = out;
    zs_.avail_out = static_cast<uInt>(std::min<size_t>(capacity, UINT32_MAX));
    int rc = inflate(&zs_, Z_NO_FLUSH);
    // When inflate took everything, the whole window is consumed. Otherwise next_in shows how far
    // it got, so bytes past a member's end (its trailer) stay in the input for checkTrailer.
    size_t consumed = zs_.avail_in == 0 ? available : static_cast<size_t>(zs_.next_in - data);
    input_.consume(consumed);
    size_t produced = static_cast<size_t>(zs_.next_out - out);
    crc_ = static_cast<uint32_t>(crc32(crc_, out, static_cast<uInt>(produced)));
    // length_ wraps modulo 2^32, as the gzip trailer's size field does.
    length_ += static_cast<uint32_t>(produced);
    // Output from the member's last step is handed out first, and the trailer is checked on the
    // next call. A step that produced nothing goes straight round the loop.
    if (rc == Z_STREAM_END) {
      memberEnded_ = true;
      if (produced > 0) return produced;
      continue;
    }
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
      throw IoError::plain(IoKind::InvalidInput, std::string("corrupt deflate stream: ") +
                                                     (zs_.msg ? zs_.msg : "bad data"));
    }
    if (rc == Z_MEM_ERROR) throw IoError::plain(IoKind::OutOfMemory, "out of memory in inflate");
    // Z_OK and Z_BUF_ERROR are not failures; with no output yet, the loop fills and inflates
    // again.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      throw IoError::plain(IoKind::InvalidInput, "corrupt deflate stream");
    }
    if (produced > 0) return produced;
  }
}

// The 8 trailer bytes are gathered across as many fills as needed. Then the little-endian CRC-32
// and length are compared with what read accumulated for the member.
void GzipDecoder::checkTrailer() {
  uint8_t trailer[8];
  for (size_t have = 0; have < sizeof trailer;) {
    auto [data, available] = input_.fill();
    if (available == 0) throw IoError::plain(IoKind::UnexpectedEof, "gzip trailer ended early");
    size_t n = std::min(available, sizeof trailer - have);
    std::copy(data, data + n, trailer + have);
    input_.consume(n);
    have += n;
  }
  auto le32 = [](const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  };
  if (le32(trailer) != crc_) {
    throw IoError::plain(IoKind::InvalidInput, "gzip checksum does not match the data");
  }
  if (le32(trailer + 4) != length_) {
    throw IoError::plain(IoKind::InvalidInput, "gzip length does not match the data");
  }
}

}  // namespace vumo::archive
