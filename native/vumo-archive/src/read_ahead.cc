/*
 * Runs a producer thread that fills fixed-size chunks from the inner source, while `read` drains
 * them in order, both under one mutex. The producer waits on drained_ until fewer than chunks_ are
 * in flight, fills a chunk (reusing a spare buffer where one exists), queues it in ready_ and
 * signals filled_. The reader hands its spent chunk back to spare_, signals drained_ and takes the
 * next chunk. The producer stops at the end of the stream, at a failure, or when the destructor
 * sets stopping_.
 */
#include "read_ahead.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "io_error.h"
#include "vumo/platform/thread_name.h"

namespace vumo::archive {

ReadAhead::ReadAhead(ByteSource& inner, size_t chunkSize, size_t chunks)
    : inner_(inner), chunkSize_(chunkSize), chunks_(std::max<size_t>(chunks, 1)) {
  try {
    thread_ = std::thread([this] { produce(); });
  } catch (const std::system_error& error) {
    throw IoError::wrap(IoKind::Other, "failed to start the read-ahead thread",
                        IoError::plain(IoKind::Other, error.what()));
  }
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so that the producer's wait predicate cannot miss it; join then waits for
    // at most the one inner read in progress.
    stopping_ = true;
  }
  drained_.notify_all();
  thread_.join();
}

void ReadAhead::produce() {
  platform::setCurrentThreadName("vumo-inflate");
  for (;;) {
    Chunk chunk;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // inFlight_ counts chunks queued or held by the reader, so no more than chunks_ buffers are
      // ever allocated.
      drained_.wait(lock, [&] { return stopping_ || inFlight_ < chunks_; });
      if (stopping_) return;
      ++inFlight_;
      if (!spare_.empty()) {
        chunk = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    // Filled whole, so that the reader is woken once per chunk rather than once per read. The
    // bytes read before a failure are handed out before the failure is.
    size_t size = 0;
    bool ended = false;
    std::exception_ptr failure;
    try {
      if (!chunk.bytes) chunk.bytes.reset(new uint8_t[chunkSize_]);
      while (size < chunkSize_) {
        size_t n = inner_.read(chunk.bytes.get() + size, chunkSize_ - size);
        if (n == 0) {
          ended = true;
          break;
        }
        size += n;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (size > 0) {
      chunk.size = size;
      try {
        ready_.push_back(std::move(chunk));
      } catch (...) {
        // No memory to hand the chunk over: the stream ends with that failure, not the process.
        --inFlight_;
        failure = std::current_exception();
      }
    } else {
      --inFlight_;
    }
    // failure_ is stored even when bytes were queued: the reader meets it only once ready_ is
    // empty.
    failure_ = failure;
    finished_ = ended || failure;
    filled_.notify_one();
    if (finished_) return;
  }
}

size_t ReadAhead::read(uint8_t* out, size_t capacity) {
  if (capacity == 0) return 0;
  if (offset_ == current_.size) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (current_.bytes) {
      spare_.push_back(std::move(current_));
      current_ = {};
      --inFlight_;
      drained_.notify_one();
    }
    filled_.wait(lock, [&] { return !ready_.empty() || finished_; });
    // With nothing queued and the producer finished, a repeated call keeps returning 0 after the
    // end, or keeps rethrowing the same failure.
    if (ready_.empty()) {
      if (failure_) std::rethrow_exception(failure_);
      current_ = {};
      offset_ = 0;
      return 0;
    }
    current_ = std::move(ready_.front());
    ready_.pop_front();
    offset_ = 0;
  }
  size_t n = std::min(capacity, current_.size - offset_);
  std::memcpy(out, current_.bytes.get() + offset_, n);
  offset_ += n;
  return n;
}

}  // namespace vumo::archive
