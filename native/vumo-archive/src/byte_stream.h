// Sources of bytes and the buffered reader the archive is read through.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vumo/platform/unique_fd.h"

namespace vumo::archive {

// A pull source of bytes. `read` returns 0 only at the end; failures throw IoError.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual size_t read(uint8_t* out, size_t capacity) = 0;
};

// A regular file opened read-only; anything else at the path (a FIFO, a device, a directory) is
// refused with the OS error. Interrupted reads are retried.
class FileSource : public ByteSource {
 public:
  explicit FileSource(const std::string& path);
  size_t read(uint8_t* out, size_t capacity) override;

 private:
  platform::UniqueFd fd_;
};

// Bytes held in memory (a serialized batch item).
class MemorySource : public ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t read(uint8_t* out, size_t capacity) override;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

// A fixed-capacity buffer in front of a source. Reads at least as large as the buffer bypass it.
class BufferedReader : public ByteSource {
 public:
  BufferedReader(ByteSource& inner, size_t capacity);
  size_t read(uint8_t* out, size_t capacity) override;
  // The buffered bytes, refilled from the source when empty; empty only at the end.
  std::pair<const uint8_t*, size_t> fill();
  void consume(size_t count);

 private:
  ByteSource& inner_;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// A source whose every read first looks whether the extraction was asked to stop.
class StoppableSource : public ByteSource {
 public:
  StoppableSource(ByteSource& inner, const std::atomic<bool>* stop) : inner_(inner), stop_(stop) {}
  size_t read(uint8_t* out, size_t capacity) override;

 private:
  ByteSource& inner_;
  const std::atomic<bool>* stop_;
};

// Reads exactly `size` bytes unless the source ends first; returns the count read.
size_t readFull(ByteSource& source, uint8_t* out, size_t size);

}  // namespace vumo::archive
