/*
 * Implements the byte sources the archive is read through: a file source that opens only regular
 * files, a stop-checking wrapper, an in-memory source, and a buffered reader whose fill and
 * consume let callers look at bytes before taking them.
 */
#include "byte_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "io_error.h"
#include "vumo/platform/file_io.h"

namespace vumo::archive {

FileSource::FileSource(const std::string& path) {
  if (holdsNul(path)) throw nulInPathError();
  // Whoever placed the archive may have made it a FIFO, which would hold this thread for ever.
  if (int err = platform::openRegularFile(path, fd_)) throwErrno(err);
}

size_t FileSource::read(uint8_t* out, size_t capacity) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), out, capacity);
    if (n >= 0) return static_cast<size_t>(n);
    // Only EINTR is retried; any other failure throws from errno.
    if (errno != EINTR) throwErrno();
  }
}

size_t StoppableSource::read(uint8_t* out, size_t capacity) {
  stopIfAsked(stop_);
  return inner_.read(out, capacity);
}

size_t MemorySource::read(uint8_t* out, size_t capacity) {
  // offset_ only grows by n, which never exceeds size_ - offset_, so this never underflows.
  size_t n = std::min(capacity, size_ - offset_);
  if (n) std::memcpy(out, data_ + offset_, n);
  offset_ += n;
  return n;
}

BufferedReader::BufferedReader(ByteSource& inner, size_t capacity)
    : inner_(inner), buffer_(capacity) {}

std::pair<const uint8_t*, size_t> BufferedReader::fill() {
  // A refill that returns 0 leaves an empty span, which signals the end.
  if (begin_ == end_) {
    begin_ = 0;
    end_ = inner_.read(buffer_.data(), buffer_.size());
  }
  return {buffer_.data() + begin_, end_ - begin_};
}

void BufferedReader::consume(size_t count) { begin_ = std::min(end_, begin_ + count); }

size_t BufferedReader::read(uint8_t* out, size_t capacity) {
  // An empty buffer and a request at least its size (e.g. 262144 bytes into a 262144-byte buffer)
  // read straight into `out`, skipping a copy.
  if (begin_ == end_ && capacity >= buffer_.size()) return inner_.read(out, capacity);
  auto [data, available] = fill();
  size_t n = std::min(available, capacity);
  if (n) std::memcpy(out, data, n);
  consume(n);
  return n;
}

size_t readFull(ByteSource& source, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    size_t n = source.read(out + done, size - done);
    // 0 means the end, so a count below `size` tells the caller the source ran out.
    if (n == 0) break;
    done += n;
  }
  return done;
}

}  // namespace vumo::archive
