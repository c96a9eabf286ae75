/*
 * Small regular tar members are turned into standalone in-memory tar archives, queued in a batch
 * and unpacked in parallel on a private thread pool. serialize_entry builds one item from the
 * member's header and data. PendingWriteBatch::push queues it, flushing first when a limit or a
 * key conflict requires. flush_pending_writes hands each item to the pool, where a TarReader over
 * the item's bytes feeds unpackIn. WriterPool coordinates through one mutex, a generation counter
 * and a busy count.
 */
#include "write_batch.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "tar_unpack.h"

namespace vumo::archive {
namespace {

using namespace tar_field;

// The longest prefix of `text` (at most `limit` bytes) that is valid UTF-8.
size_t utf8PrefixLength(std::string_view text, size_t limit) {
  size_t end = std::min(limit, text.size());
  size_t valid = 0;
  for (size_t i = 0; i < end;) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx
    // is 3 and 11110xxx is 4. Any other lead byte, such as a continuation byte, stops the scan.
    size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence cut by the limit is left out, so the prefix never ends mid-character. With limit
    // 100 and a 3-byte character starting at byte 99, the result is 99.
    if (length == 0 || i + length > end) break;
    bool ok = true;
    for (size_t k = 1; k < length; ++k) {
      ok = ok && (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    }
    if (!ok) break;
    i += length;
    valid = i;
  }
  return valid;
}

// Writes `path` into the header's name (and, for ustar headers, prefix) fields.
bool setHeaderPath(TarHeader& header, std::string_view path) {
  // The name field is cleared first so that a shorter path leaves none of the old name's bytes
  // behind.
  std::memset(header.data() + kNameOffset, 0, kNameLength);
  if (path.size() <= kNameLength) {
    std::memcpy(header.data() + kNameOffset, path.data(), path.size());
    // A stale prefix would otherwise be joined in front of the new name.
    if (isUstar(header)) std::memset(header.data() + kPrefixOffset, 0, kPrefixLength);
    return true;
  }
  // Non-ustar headers have no prefix field, so a path over 100 bytes cannot be stored.
  if (!isUstar(header)) return false;
  // Split at a '/' so that the prefix fits 155 bytes and the name 100.
  for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    size_t nameLength = path.size() - slash - 1;
    // Moving to earlier slashes only lengthens the name, so once it exceeds 100 bytes no split can
    // fit.
    if (nameLength > kNameLength) break;
    // The slash itself is in neither field. A 150-byte path with its last slash at 120 gives a
    // 120-byte prefix and a 29-byte name. A trailing slash (empty name) is refused.
    if (slash <= kPrefixLength && nameLength > 0) {
      std::memset(header.data() + kPrefixOffset, 0, kPrefixLength);
      std::memcpy(header.data() + kPrefixOffset, path.data(), slash);
      std::memcpy(header.data() + kNameOffset, path.data() + slash + 1, nameLength);
      return true;
    }
  }
  return false;
}

void appendPadded(SerializedItem& item, const uint8_t* data, size_t size) {
  item.insert(item.end(), data, data + size);
  // Pads to a multiple of 512: 13 bytes get 499 zeros, and 512 bytes get none.
  item.resize(item.size() + (kBlockSize - size % kBlockSize) % kBlockSize, 0);
}

TarHeader longNameHeader(size_t pathLength) {
  TarHeader header{};
  std::memcpy(header.data() + kNameOffset, "././@LongLink", 13);
  writeOctal(header.data() + kModeOffset, kModeLength, 0644);
  writeOctal(header.data() + kUidOffset, kIdLength, 0);
  writeOctal(header.data() + kGidOffset, kIdLength, 0);
  // The size counts the NUL that serialize_entry appends after the path.
  writeOctal(header.data() + kSizeOffset, kSizeLength, pathLength + 1);
  writeOctal(header.data() + kMtimeOffset, kMtimeLength, 0);
  header[kTypeOffset] = tar_type::kGnuLongName;
  std::memcpy(header.data() + kMagicOffset, "ustar  \0", kMagicLength);
  setChecksum(header);
  return header;
}

}  // namespace

WriterPool::WriterPool(size_t threads) {
  std::exception_ptr failure;
  try {
    threads_.reserve(threads);
    // On success the constructor returns here; the code below runs only if a thread could not
    // start.
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
    return;
  } catch (...) {
    // No thread (std::system_error) or no memory for one (std::bad_alloc).
    failure = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  // Every started thread is joined before anything else may throw.
  std::string reason = "out of memory";
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& error) {
    // A std::bad_alloc keeps the "out of memory" reason.
    reason = error.what();
  } catch (...) {
  }
  throw IoError::wrap(IoKind::Other, "failed to start the writer pool",
                      IoError::plain(IoKind::Other, reason));
}

WriterPool::~WriterPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WriterPool::run() {
  // Tracking the last generation seen makes each thread join each batch at most once and ignore
  // spurious wakes.
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    // Counting itself busy under the lock keeps parallelFor waiting until this thread leaves the
    // body.
    ++busy_;
    while (next_ < count_) {
      size_t index = next_++;
      // The body runs unlocked so that other threads can take indices meanwhile.
      lock.unlock();
      // What the body lets escape is the batch's failure, thrown to the waiting caller.
      std::exception_ptr escaped;
      try {
        (*body_)(index);
      } catch (...) {
        escaped = std::current_exception();
      }
      lock.lock();
      if (escaped && !escaped_) escaped_ = escaped;
    }
    // The last thread to leave wakes the waiting caller.
    if (--busy_ == 0) done_.notify_all();
  }
}

void WriterPool::parallelFor(size_t count, const std::function<void(size_t)>& body) {
  if (count == 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  body_ = &body;
  count_ = count;
  next_ = 0;
  ++generation_;
  wake_.notify_all();
  // Done when every index was taken and no thread is still inside the body.
  done_.wait(lock, [&] { return next_ >= count_ && busy_ == 0; });
  // A thread that wakes for this generation after the caller has returned finds count_ zero and
  // takes no index.
  body_ = nullptr;
  count_ = 0;
  // The exchange also clears the failure for the next batch.
  if (std::exception_ptr escaped = std::exchange(escaped_, nullptr)) {
    std::rethrow_exception(escaped);
  }
}

SerializedItem serialize_entry(const TarMember& member, ByteSource& data) {
  SerializedItem item;
  item.reserve(static_cast<size_t>(member.size) + kItemSlack);
  TarHeader header = member.header;
  // The path does not fit the header's own fields.
  if (!setHeaderPath(header, member.path)) {
    if (member.path.size() < kNameLength) {
      throw IoError::plain(IoKind::Other, "path cannot be stored in the header: " + member.path);
    }
    // A GNU long-name record, whose data is the whole path plus a NUL, goes before the member's
    // header.
    TarHeader longName = longNameHeader(member.path.size());
    item.insert(item.end(), longName.begin(), longName.end());
    std::string withNul = member.path;
    withNul.push_back('\0');
    appendPadded(item, reinterpret_cast<const uint8_t*>(withNul.data()), withNul.size());
    // The header's name gets a valid UTF-8 prefix of at most 100 bytes; that always fits the name
    // field, so the result is not checked.
    size_t cut = utf8PrefixLength(member.path, kNameLength);
    setHeaderPath(header, std::string_view(member.path).substr(0, cut));
  }
  // The checksum must be recomputed after the path fields are rewritten.
  setChecksum(header);
  item.insert(item.end(), header.begin(), header.end());

  size_t start = item.size();
  item.resize(start + static_cast<size_t>(member.size));
  if (readFull(data, item.data() + start, static_cast<size_t>(member.size)) != member.size) {
    throw IoError::plain(IoKind::UnexpectedEof, "truncated tar entry");
  }
  item.resize(item.size() + (kBlockSize - member.size % kBlockSize) % kBlockSize, 0);
  // Two zero blocks end the archive, so the reader stops after this member.
  item.resize(item.size() + 2 * kBlockSize, 0);
  return item;
}

// "a/b" conflicts with "a/b" and "a/b/c" but not with "a/bc", because the next byte must be '/'.
bool batchKeysConflict(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  if (b.compare(0, a.size(), a) != 0) return false;
  return a.size() == b.size() || b[a.size()] == '/';
}

void PendingWriteBatch::push(std::string key, SerializedItem item) {
  bool fits = items.size() < kBatchItemLimit && totalBytes + item.size() <= kBatchByteLimit;
  for (size_t i = 0; fits && i < items.size(); ++i) {
    if (batchKeysConflict(items[i].first, key)) fits = false;
  }
  // Flushing before appending puts a conflicting key in a later batch, written only after the
  // earlier batch finishes, so archive order is kept.
  if (!fits) flush_pending_writes(*this);
  totalBytes += item.size();
  items.emplace_back(std::move(key), std::move(item));
}

void flush_pending_writes(PendingWriteBatch& batch) {
  // The items are taken out first so that the batch is already empty if the flush throws.
  auto items = std::move(batch.items);
  batch.items.clear();
  batch.totalBytes = 0;
  if (items.empty()) return;

  std::atomic<bool> stop{false};
  // One slot per index lets the earliest failing item's error be thrown, whichever thread failed
  // first.
  std::vector<std::optional<IoError>> failures(items.size());
  batch.pool.parallelFor(items.size(), [&](size_t index) {
    // Once any item has failed, items not yet started do nothing.
    if (stop.load()) return;
    try {
      stopIfAsked(batch.context.stop);
      const SerializedItem& bytes = items[index].second;
      MemorySource source(bytes.data(), bytes.size());
      TarReader reader(source);
      TarMember member;
      while (reader.next(member)) unpackIn(member, &reader.data(), batch.context);
    } catch (const IoError& error) {
      failures[index] = error;
      stop.store(true);
    } catch (const std::bad_alloc&) {
      failures[index] = IoError::plain(IoKind::OutOfMemory, "out of memory");
      stop.store(true);
    } catch (const std::exception& error) {
      failures[index] = IoError::plain(IoKind::Other, error.what());
      stop.store(true);
    }
  });
  for (auto& failure : failures) {
    if (failure) throw *failure;
  }
}

}  // namespace vumo::archive
