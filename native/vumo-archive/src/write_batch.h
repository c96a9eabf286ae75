// Small regular files copied out of the archive stream into memory and written in parallel by
// the extraction's own writer threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "io_error.h"
#include "tar_reader.h"

namespace vumo::archive {

struct UnpackContext;

constexpr uint64_t kLargestBatchedFile = 1048576;
constexpr size_t kBatchItemLimit = 16;
constexpr size_t kBatchByteLimit = 8388608;
constexpr size_t kItemSlack = 2048;

// A private pool of one or two threads, made per extraction. `parallelFor` runs `body` over
// the indices [0, count) on the pool's threads while the caller waits; each thread takes the
// next index in list order, so the indices form contiguous runs in order.
class WriterPool {
 public:
  // Throws an IoError of kind Other when a thread cannot be started.
  explicit WriterPool(size_t threads);
  ~WriterPool();
  WriterPool(const WriterPool&) = delete;
  WriterPool& operator=(const WriterPool&) = delete;

  // Throws, once every index is done, the first exception that `body` let escape.
  void parallelFor(size_t count, const std::function<void(size_t index)>& body);
  size_t size() const { return threads_.size(); }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  const std::function<void(size_t)>* body_ = nullptr;
  size_t count_ = 0;
  size_t next_ = 0;
  size_t busy_ = 0;
  uint64_t generation_ = 0;
  bool stopping_ = false;
  std::exception_ptr escaped_;  // the first failure a body let escape in this batch
};

// A complete tar archive of one regular member: an optional long-name record, the member's
// header with its path rewritten, its data, padding and the two end blocks.
using SerializedItem = std::vector<uint8_t>;

// Consumes the member's data from `data`; "truncated tar entry" when the stream ends early.
SerializedItem serialize_entry(const TarMember& member, ByteSource& data);

struct PendingWriteBatch {
  PendingWriteBatch(WriterPool& pool, const UnpackContext& context)
      : pool(pool), context(context) {}

  std::vector<std::pair<std::string, SerializedItem>> items;
  size_t totalBytes = 0;
  WriterPool& pool;
  // The canonical destination and the extraction's folders, shared with the engine.
  const UnpackContext& context;

  // Appends, flushing first when the batch is full, would grow past its byte limit, or holds a
  // key equal to or nested with `key`. A flush failure is thrown and the item dropped.
  void push(std::string key, SerializedItem item);
};

// Writes every queued item on the pool and leaves the batch empty. After the first failure the
// items not yet started are dropped; the failure of the earliest failing item is thrown.
void flush_pending_writes(PendingWriteBatch& batch);

// Whether two batch keys name the same file or one lies below the other.
bool batchKeysConflict(std::string_view a, std::string_view b);

}  // namespace vumo::archive
