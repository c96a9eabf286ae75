#include "read_ahead.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "io_error.h"

namespace vumo::archive {
namespace {

// Yields `total` bytes of a counting pattern in uneven reads, then fails (or ends).
class PatternSource : public ByteSource {
 public:
  PatternSource(size_t total, bool fail) : total_(total), fail_(fail) {}
  size_t read(uint8_t* out, size_t capacity) override {
    if (offset_ == total_) {
      if (fail_) throw IoError::plain(IoKind::InvalidInput, "corrupt at the end");
      return 0;
    }
    size_t n = std::min({capacity, total_ - offset_, size_t{1000} + offset_ % 777});
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((offset_ + i) % 251);
    offset_ += n;
    return n;
  }

 private:
  size_t total_;
  bool fail_;
  size_t offset_ = 0;
};

class EndlessSource : public ByteSource {
 public:
  size_t read(uint8_t* out, size_t capacity) override {
    std::memset(out, 'e', capacity);
    reads.fetch_add(1);
    return capacity;
  }
  std::atomic<size_t> reads{0};
};

TEST(ReadAhead, HandsOutEveryByteInOrderThenTheFailure) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    PatternSource inner(100000, fail);
    ReadAhead ahead(inner, 4096, 3);
    std::vector<uint8_t> bytes;
    uint8_t buffer[3000];
    try {
      for (size_t n; (n = ahead.read(buffer, sizeof buffer)) > 0;) {
        bytes.insert(bytes.end(), buffer, buffer + n);
      }
      EXPECT_FALSE(fail);
    } catch (const IoError& error) {
      EXPECT_TRUE(fail);
      EXPECT_EQ(error.kind(), IoKind::InvalidInput);
    }
    ASSERT_EQ(bytes.size(), 100000u);
    for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], i % 251) << i;
  }
}

TEST(ReadAhead, StaysWithinItsChunksAndStopsWhenTheReaderGoes) {
  EndlessSource inner;
  {
    ReadAhead ahead(inner, 4096, 2);
    uint8_t byte;
    ASSERT_EQ(ahead.read(&byte, 1), 1u);
    // The producer fills at most its two chunks (one held by the reader) and waits.
    for (int i = 0; i < 10000 && inner.reads.load() < 2; ++i) ::usleep(1000);
    ::usleep(20000);
    EXPECT_EQ(inner.reads.load(), 2u);
  }                             // joined here, with the producer waiting for room
  { ReadAhead unread(inner); }  // and with the producer never read from
}

}  // namespace
}  // namespace vumo::archive
