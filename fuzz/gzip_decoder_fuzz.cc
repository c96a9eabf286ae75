// Invariant: the decoder takes a stream exactly when zlib's own gzip reader does, member after
// member up to zero padding or other bytes, and gives the same bytes, whatever its buffer size.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "byte_stream.h"
#include "gzip_decoder.h"
#include "io_error.h"

using namespace vumo::archive;

namespace {

// Past this, only what both made so far is compared.
constexpr size_t kMaxOutput = 16 << 20;

struct Outcome {
  bool ok = false;
  std::vector<uint8_t> bytes;
};

Outcome decoded(const uint8_t* data, size_t size, size_t bufferSize) {
  Outcome out;
  MemorySource source(data, size);
  BufferedReader input(source, bufferSize);
  GzipDecoder decoder(input);
  uint8_t chunk[3000];
  try {
    for (size_t n; (n = decoder.read(chunk, sizeof chunk)) > 0;) {
      out.bytes.insert(out.bytes.end(), chunk, chunk + n);
      if (out.bytes.size() > kMaxOutput) return out;
    }
    out.ok = true;
  } catch (const IoError&) {
  }
  return out;
}

// zlib's gzip reader, member after member; zero bytes to the end are padding, and anything else
// that does not start a member ends the stream.
Outcome reference(const uint8_t* data, size_t size) {
  Outcome out;
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) __builtin_trap();
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(size);
  uint8_t chunk[3000];
  for (;;) {
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.bytes.insert(out.bytes.end(), chunk, zs.next_out);
    if (out.bytes.size() > kMaxOutput) break;
    if (rc == Z_STREAM_END) {
      const uint8_t* rest = zs.next_in;
      const size_t left = zs.avail_in;
      size_t zeros = 0;
      while (zeros < left && rest[zeros] == 0) ++zeros;
      if (left == 0 || zeros > 0 || rest[0] != 0x1f) {
        out.ok = true;
        break;
      }
      inflateReset(&zs);
      continue;
    }
    if (rc != Z_OK || (zs.avail_in == 0 && zs.avail_out != 0)) break;
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  const Outcome expected = reference(data, size);
  for (size_t bufferSize : {size_t{7}, size_t{65536}}) {
    const Outcome got = decoded(data, size, bufferSize);
    if (expected.bytes.size() > kMaxOutput || got.bytes.size() > kMaxOutput) {
      const size_t common = std::min(expected.bytes.size(), got.bytes.size());
      if (!std::equal(got.bytes.begin(), got.bytes.begin() + common, expected.bytes.begin())) {
        __builtin_trap();
      }
      continue;
    }
    if (got.ok != expected.ok || (got.ok && got.bytes != expected.bytes)) __builtin_trap();
  }
  return 0;
}
