/*
 * Tests the write side of unpacking. serialize_entry turns a member read by TarReader into a
 * self-contained tar item. batchKeysConflict decides which paths may share a batch.
 * PendingWriteBatch decides when its items are flushed to a WriterPool, and the pool reports
 * exceptions thrown by its bodies. Serialized items are checked by reading them back through a
 * second TarReader; batches write under a canonicalized temporary directory reached through an
 * UnpackContext, and the tests then inspect the files on disk.
 */
#include "write_batch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <new>

#include "tar_fixture.h"
#include "tar_unpack.h"

namespace vumo::archive {
namespace {

using testing::readFile;
using testing::TempDir;

// The members of a tar held in memory, each with its data.
std::vector<std::pair<TarMember, std::string>> readAll(const std::string& bytes) {
  MemorySource source(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  TarReader reader(source);
  std::vector<std::pair<TarMember, std::string>> out;
  TarMember member;
  while (reader.next(member)) {
    std::string data(member.size, '\0');
    // The member's data is read in full from the reader before next() advances, so each pair holds
    // the bytes that belong to that member.
    readFull(reader.data(), reinterpret_cast<uint8_t*>(data.data()), data.size());
    out.emplace_back(member, data);
  }
  return out;
}

// Serializes the first member of `tar`.
SerializedItem serializeFirst(const std::string& tar) {
  MemorySource source(reinterpret_cast<const uint8_t*>(tar.data()), tar.size());
  TarReader reader(source);
  TarMember member;
  EXPECT_TRUE(reader.next(member));
  return serialize_entry(member, reader.data());
}

TEST(SerializeEntry, RoundTripsPathsOfEveryLength) {
  const std::string paths[] = {
      "short.txt",
      std::string(100, 'n'),                                      // exactly fills the name field
      std::string(120, 'p') + "/" + std::string(90, 'f'),         // ustar prefix and name
      std::string(150, 'x') + ".txt",                             // too long for both: long name
      std::string(99, 'd') + "/\xc3\xa9" + std::string(30, 'e'),  // long name, UTF-8 cut
  };
  for (const std::string& path : paths) {
    testing::TarBuilder tar;
    // The reader sees a path over 100 bytes only through a long-name record, so the builder writes
    // one first. The serializer picks its own encoding, and the read-back checks that the path
    // survives it.
    if (path.size() > 100) tar.longName(path);
    tar.add({path, '0', std::string(700, 'z'), 0640});
    SerializedItem item = serializeFirst(tar.finish());
    // Every item is a whole number of blocks.
    EXPECT_EQ(item.size() % kBlockSize, 0u);
    auto members = readAll(std::string(item.begin(), item.end()));
    ASSERT_EQ(members.size(), 1u) << path;
    EXPECT_EQ(members[0].first.path, path);
    EXPECT_EQ(members[0].first.mode, 0640u);
    EXPECT_EQ(members[0].first.mtime, 1700000000);
    EXPECT_EQ(members[0].second, std::string(700, 'z'));
    // Two end blocks close the item.
    EXPECT_TRUE(std::all_of(item.end() - 1024, item.end(), [](uint8_t b) { return b == 0; }));
  }
}

TEST(SerializeEntry, LongNameRecordAndTruncatedHeaderName) {
  // 131 bytes: 99 'd', a two-byte UTF-8 character in bytes 100 and 101, then 30 'e'.
  std::string path = std::string(99, 'd') + "\xc3\xa9" + std::string(30, 'e');
  testing::TarBuilder tar;
  tar.longName(path).add({path, '0', "x"});
  SerializedItem item = serializeFirst(tar.finish());
  std::string bytes(item.begin(), item.end());
  EXPECT_EQ(bytes.substr(0, 13), "././@LongLink");
  EXPECT_EQ(bytes[156], 'L');
  // Octal 204 is 132: the path's 131 bytes plus its NUL.
  EXPECT_EQ(bytes.substr(124, 12), std::string("00000000") + "204" + std::string(1, '\0'));
  // The record's data starts in the second block. 132 bytes fit in one block, so the member's own
  // header follows at offset 1024.
  EXPECT_EQ(bytes.substr(512, path.size() + 1), path + std::string(1, '\0'));
  // The member's own header holds the first 100 bytes cut back to whole characters.
  std::string name = bytes.substr(1024, 100);
  // Keeping 100 bytes would split the character after the 99 'd', so the name stops before it and
  // the field is NUL-filled from there.
  EXPECT_EQ(name, std::string(99, 'd') + std::string(1, '\0'));
}

TEST(SerializeEntry, StreamEndingInsideTheDataIsTruncatedEntry) {
  std::string tar = testing::TarBuilder().file("f", std::string(1000, 'a')).body();
  // One header block and 600 of the 1000 data bytes remain, so the stream ends inside the data.
  tar.resize(512 + 600);
  try {
    serializeFirst(tar);
    FAIL();
  } catch (const IoError& error) {
    EXPECT_EQ(error.message(), "truncated tar entry");
    EXPECT_EQ(error.kind(), IoKind::UnexpectedEof);
  }
}

// Keys conflict when they are equal or when one is an ancestor of the other by whole path
// components. A shared string prefix, as in a/b and a/bc, is not enough.
TEST(BatchKeys, ConflictWhenEqualOrNested) {
  EXPECT_TRUE(batchKeysConflict("a/b", "a/b"));
  EXPECT_TRUE(batchKeysConflict("a/b", "a"));
  EXPECT_TRUE(batchKeysConflict("a", "a/b/c"));
  EXPECT_FALSE(batchKeysConflict("a/b", "a/bc"));
  EXPECT_FALSE(batchKeysConflict("ab", "a"));
}

class Batch : public ::testing::Test {
 protected:
  SerializedItem item(const std::string& path, size_t size = 10) {
    return serializeFirst(testing::TarBuilder().file(path, std::string(size, 'd')).finish());
  }

  // Fields initialize in declaration order: temp creates the directory, dest canonicalizes it, and
  // context is built from dest and tree, so this order must stay.
  TempDir temp;
  std::string dest = canonicalize(temp.path());
  PathTree tree;
  UnpackContext context{dest, &tree};
};

TEST_F(Batch, SeventeenthPushFlushesTheFirstSixteen) {
  WriterPool pool(2);
  PendingWriteBatch batch(pool, context);
  for (int i = 0; i < 16; ++i) batch.push("f" + std::to_string(i), item("f" + std::to_string(i)));
  // Sixteen items stay pending and nothing has reached the disk yet.
  EXPECT_EQ(batch.items.size(), 16u);
  EXPECT_FALSE(testing::exists(dest + "/f0"));
  // The seventeenth push writes the pending sixteen first and then keeps itself as the only item.
  batch.push("f16", item("f16"));
  EXPECT_EQ(batch.items.size(), 1u);
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(testing::exists(dest + "/f" + std::to_string(i)));
  EXPECT_FALSE(testing::exists(dest + "/f16"));
  flush_pending_writes(batch);
  EXPECT_TRUE(batch.items.empty());
  EXPECT_EQ(batch.totalBytes, 0u);
  EXPECT_EQ(readFile(dest + "/f16"), std::string(10, 'd'));
}

TEST_F(Batch, ByteLimitAndConflictingKeysFlushFirst) {
  WriterPool pool(1);
  PendingWriteBatch batch(pool, context);
  SerializedItem big = item("big", 1048576);
  batch.push("big", big);
  batch.push("big2", item("big2", 1048576));
  EXPECT_EQ(batch.items.size(), 2u);
  // Each item here is a 512-byte header, 1,048,576 data bytes and 1024 end bytes, 1,050,112 in
  // all. Seven items are 7,350,784 bytes; eight would be 8,400,896, over 8,388,608.
  for (int i = 0; i < 5; ++i)
    batch.push("b" + std::to_string(i), item("b" + std::to_string(i), 1048576));
  // Eight items of a little over 1 MiB would pass 8 MiB: the eighth starts a new batch.
  batch.push("b5", item("b5", 1048576));
  EXPECT_EQ(batch.items.size(), 1u);
  EXPECT_LE(batch.totalBytes, kBatchByteLimit);

  // The batch now holds b5 and A.txt. Pushing the equal key again flushes both first and leaves
  // only the new item.
  batch.push("a.txt", item("A.txt"));
  batch.push("a.txt", item("a.txt"));  // the keys of A.txt and a.txt are equal
  EXPECT_EQ(batch.items.size(), 1u);
  EXPECT_TRUE(testing::exists(dest + "/A.txt"));
  flush_pending_writes(batch);
}

TEST_F(Batch, FailureReportsEarliestFailingItemAndDropsTheRest) {
  WriterPool pool(1);
  PendingWriteBatch batch(pool, context);
  // A plain file where a directory is needed makes x/y and x/z both fail with ENOTDIR.
  testing::writeFile(dest + "/x", "file");
  batch.push("ok1", item("ok1"));
  batch.push("x/y", item("x/y"));   // parent is a file
  batch.push("x2/z", item("x/z"));  // same failure later in the list
  batch.push("ok2", item("ok2"));
  try {
    flush_pending_writes(batch);
    FAIL();
  } catch (const IoError& error) {
    // The error names the first failing item in push order, x/y, not the later x/z.
    EXPECT_EQ(error.message(), "failed to unpack `" + dest + "/x/y`");
    EXPECT_EQ(error.innermost().kind, IoKind::NotADirectory);
    EXPECT_EQ(error.innermost().osCode, ENOTDIR);
  }
  EXPECT_TRUE(testing::exists(dest + "/ok1"));
  EXPECT_FALSE(testing::exists(dest + "/ok2"));  // one writer: dropped after the stop
  // The batch is emptied even when the flush throws.
  EXPECT_TRUE(batch.items.empty());
}

// Whatever a body lets escape reaches the caller once every index is done, not the process; the
// pool serves the next batch.
TEST(WriterPool, WhatABodyLetsEscapeIsThrownToTheCaller) {
  // Every index runs and counts, even after index 3 throws; the exception is rethrown only once
  // all eight are done.
  for (size_t workers : {1u, 2u}) {
    WriterPool pool(workers);
    std::atomic<int> ran{0};
    EXPECT_THROW(pool.parallelFor(8,
                                  [&](size_t index) {
                                    ++ran;
                                    if (index == 3) throw std::bad_alloc();
                                  }),
                 std::bad_alloc);
    EXPECT_EQ(ran, 8);
    // The same pool then runs four more bodies, so a failed call leaves it usable.
    pool.parallelFor(4, [&](size_t) { ++ran; });
    EXPECT_EQ(ran, 12);
  }
}

TEST_F(Batch, ParallelWritersShareNewParentDirectories) {
  for (size_t workers : {1u, 2u}) {
    WriterPool pool(workers);
    PendingWriteBatch batch(pool, context);
    for (int i = 0; i < 16; ++i) {
      // Each pool size writes under its own new top directory. With two workers, items sharing the
      // fresh parent deep may need to create it at the same time, and every file must still arrive
      // with its 5000 bytes.
      std::string path = "w" + std::to_string(workers) + "/deep/" + std::to_string(i);
      batch.push(path, item(path, 5000));
    }
    flush_pending_writes(batch);
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(readFile(dest + "/w" + std::to_string(workers) + "/deep/" + std::to_string(i)),
                std::string(5000, 'd'));
    }
  }
}

}  // namespace
}  // namespace vumo::archive
