// Decompression ahead of the tar reader, on a thread of the extraction's own, into a bounded set
// of chunks: inflating the archive then overlaps writing its members.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "byte_stream.h"

namespace vumo::archive {

constexpr size_t kReadAheadChunk = 262144;
constexpr size_t kReadAheadChunks = 16;  // 4 MiB ahead at most

// Reads `inner` to its end on its own thread; `read` hands out the bytes in order. A failure of
// `inner` reaches the reader only after every byte produced before it, so errors surface where
// the stream holds them. After the thread starts, only that thread touches `inner`. The
// destructor stops the thread and joins it on every path; what it waits for is at most one read
// of `inner`.
class ReadAhead : public ByteSource {
 public:
  // Throws an IoError of kind Other when the thread cannot be started.
  ReadAhead(ByteSource& inner, size_t chunkSize = kReadAheadChunk,
            size_t chunks = kReadAheadChunks);
  ~ReadAhead() override;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  size_t read(uint8_t* out, size_t capacity) override;

 private:
  // A chunk's bytes are left uninitialized until the producer writes them.
  struct Chunk {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
  };

  void produce();

  ByteSource& inner_;
  const size_t chunkSize_;
  const size_t chunks_;
  std::mutex mutex_;
  std::condition_variable filled_;   // a chunk is ready or the producer has finished
  std::condition_variable drained_;  // a chunk was handed back or the reader has gone
  std::deque<Chunk> ready_;
  std::vector<Chunk> spare_;
  size_t inFlight_ = 0;  // chunks ready or held by the reader
  bool finished_ = false;
  bool stopping_ = false;
  std::exception_ptr failure_;
  // The chunk the reader is taking bytes from.
  Chunk current_;
  size_t offset_ = 0;
  std::thread thread_;
};

}  // namespace vumo::archive
