/*
 * Tests the tar reader against archives assembled byte by byte: numeric header fields, pax
 * timestamps, header checksums, ustar prefixes, extension records and GNU sparse maps. Most cases
 * start from ustarHeader or TarBuilder, patch bytes at fixed header offsets, restore the checksum
 * with withChecksum, and read the result through readAll. readAll collects members until the
 * reader stops or throws. Appending 1024 zero bytes supplies the two end blocks a complete archive
 * needs.
 */
#include "tar_reader.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tar_fixture.h"

namespace vumo::archive {
namespace {

using testing::Member;
using testing::TarBuilder;
using testing::ustarHeader;

// The members `tar` holds, or the error that stopped the reader.
std::vector<TarMember> readAll(const std::string& tar, std::optional<IoError>* error = nullptr) {
  MemorySource source(reinterpret_cast<const uint8_t*>(tar.data()), tar.size());
  TarReader reader(source);
  // Members read before a failure stay in the result, so a test can check how far the reader got
  // before the error.
  std::vector<TarMember> members;
  try {
    TarMember member;
    while (reader.next(member)) members.push_back(member);
  } catch (const IoError& caught) {
    // With no slot for the error the exception reaches the test unchanged, so a plain readAll call
    // fails the test on a malformed archive.
    if (!error) throw;
    *error = caught;
  }
  return members;
}

// Recomputes the ustar checksum after a test has edited header bytes: the 8-byte field at offset
// 148 counts as spaces, all 512 bytes are summed unsigned, and the sum is written as six octal
// digits and a NUL, leaving the eighth byte a space.
std::string withChecksum(std::string header) {
  std::memset(&header[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  std::snprintf(&header[148], 8, "%06o", sum);
  return header;
}

TEST(TarReader, NumericFields) {
  auto field = [](std::initializer_list<int> bytes) {
    std::vector<uint8_t> out;
    for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
    return out;
  };
  // Octal fields may be led by blanks and end in a space or NULs. A first byte with its top bit
  // set switches to base-256, a big-endian two's-complement number: 0x80 00 00 00 01 00 reads as
  // 0x100 = 256, and all 0xff ending in 0xfe reads as -2.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int64_t value;
  } cases[] = {
      {"octal", field({'0', '0', '1', '7', ' ', 0}), 017},
      {"blank and NUL padded", field({' ', ' ', '7', 0, 0, 0}), 7},
      {"base-256", field({0x80, 0, 0, 0, 1, 0}), 256},
      {"base-256 negative", field({0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}), -2},
      {"base-256, 1967", field({0xff, 0xff, 0xff, 0xff, 0xfa, 0xd9, 0xa4, 0x00}), -86400000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseSignedNumeric(c.bytes.data(), c.bytes.size(), "f"), c.value) << c.name;
  }
  // parseNumeric is the unsigned reading, so a negative base-256 value is refused for a size.
  auto negative = field({0xff, 0xff, 0xff, 0xff});
  EXPECT_THROW(parseNumeric(negative.data(), negative.size(), "size"), IoError);
  // Twelve base-256 bytes holding a magnitude far wider than 64 bits cannot fit an int64_t.
  auto huge = field({0x80, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  EXPECT_THROW(parseSignedNumeric(huge.data(), huge.size(), "mtime"), IoError);
  // '9' is not an octal digit, so the field is refused.
  auto letters = field({'1', '9', 0});
  EXPECT_THROW(parseSignedNumeric(letters.data(), letters.size(), "mode"), IoError);
}

TEST(TarReader, PaxTimes) {
  using Time = std::optional<std::pair<int64_t, uint32_t>>;
  // Each pair is seconds and nanoseconds. Fractions are cut, not rounded, to nine digits. A
  // negative time borrows a whole second so the nanoseconds stay non-negative: -1.5 becomes -2
  // plus 500000000. A missing integer part, a plus sign, an exponent and a value past int64_t all
  // give no time.
  const std::pair<const char*, Time> cases[] = {
      {"1700000000", std::pair<int64_t, uint32_t>{1700000000, 0}},
      {"1700000000.5", std::pair<int64_t, uint32_t>{1700000000, 500000000}},
      {"1.1234567891", std::pair<int64_t, uint32_t>{1, 123456789}},
      {"5.", std::pair<int64_t, uint32_t>{5, 0}},
      {"-1.5", std::pair<int64_t, uint32_t>{-2, 500000000}},
      {"-86400", std::pair<int64_t, uint32_t>{-86400, 0}},
      {"9999999999.25", std::pair<int64_t, uint32_t>{9999999999, 250000000}},
      {"", std::nullopt},
      {".5", std::nullopt},
      {"+5", std::nullopt},
      {"1e9", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parsePaxTime(text), expected) << text;
}

// Old writers summed the header as signed bytes: either sum is accepted, any other refused.
TEST(TarReader, ChecksumsSignedOrUnsigned) {
  // The name has bytes at or above 0x80, so the signed and unsigned sums differ and the signed
  // form is really exercised.
  std::string header = ustarHeader({"\xc3\xa9t\xc3\xa9.txt", '0', ""});
  std::memset(&header[148], ' ', 8);
  int sum = 0;
  for (char c : header) sum += static_cast<signed char>(c);
  std::snprintf(&header[148], 8, "%06o", sum);
  EXPECT_EQ(readAll(header + std::string(1024, '\0')).size(), 1u);
  // Flipping the low bit of the last stored digit moves the stored sum by one. The computed sums
  // treat this field as spaces, so now neither matches.
  header[148 + 5] ^= 1;
  std::optional<IoError> error;
  readAll(header + std::string(1024, '\0'), &error);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message(), "archive header checksum mismatch");
}

// A ustar header is told by its magic; whatever its version field holds, its prefix is part of
// the path. A GNU header keeps other fields where the prefix would be.
TEST(TarReader, PrefixOfEveryUstarVersion) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("ustar\0" "00", 8), "prefix/dir/name"},
      {std::string("ustar\0\0\0", 8), "prefix/dir/name"},
      {std::string("ustar\0  ", 8), "prefix/dir/name"},
      {std::string("ustar  \0", 8), "name"},
  };
  for (const auto& [magic, path] : cases) {
    std::string header = ustarHeader({"name", '0', ""});
    // Offset 257 holds six bytes of magic and two of version; offset 345 starts the 155-byte
    // prefix, which is joined to the name with a slash.
    std::memcpy(&header[257], magic.data(), 8);
    std::memcpy(&header[345], "prefix/dir", 10);
    auto members = readAll(withChecksum(header) + std::string(1024, '\0'));
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].path, path);
  }
}

// A long-name, long-link or pax record describes the member after it: an archive that ends, at
// its end or at a zero block, before that member has lost it, and is never read as complete.
TEST(TarReader, ExtensionRecordWithoutItsMemberIsAnError) {
  const std::pair<const char*, std::string> records[] = {
      {"long name", TarBuilder().longName(std::string(120, 'n')).body()},
      {"long link", TarBuilder().add({"././@LongLink", 'K', std::string(120, 'k')}).body()},
      {"pax", TarBuilder().pax({{"path", "p"}}).body()},
  };
  const std::string first = TarBuilder().file("first", "1").body();
  for (const auto& [name, record] : records) {
    for (const std::string& end : {std::string(), std::string(1024, '\0')}) {
      SCOPED_TRACE(std::string(name) + (end.empty() ? ", end of stream" : ", zero blocks"));
      std::optional<IoError> error;
      auto members = readAll(first + record + end, &error);
      // The ordinary member before the record reads fine, so exactly one member comes back before
      // the dangling record fails.
      EXPECT_EQ(members.size(), 1u);
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->kind(), end.empty() ? IoKind::UnexpectedEof : IoKind::Other);
    }
  }
}

// An old GNU sparse header: `entries` pairs of (offset, length) in the header and in extension
// blocks of 21, the real size, and the condensed data.
std::string gnuSparse(const std::vector<std::pair<uint64_t, uint64_t>>& entries, uint64_t realSize,
                      const std::string& data) {
  // Offsets follow the old GNU header: four 24-byte (offset, length) pairs from 386, the extended
  // flag at 482 and the real size at 483. Each extension block holds 21 pairs and has its own flag
  // at 504.
  std::string header = ustarHeader({"sparse", 'S', data});
  std::memcpy(&header[257], "ustar  \0", 8);
  auto octal = [](std::string& block, size_t at, uint64_t value) {
    // Eleven octal digits and a NUL fill each 12-byte field.
    std::snprintf(&block[at], 12, "%011llo", static_cast<unsigned long long>(value));
  };
  octal(header, 483, realSize);
  std::string blocks;
  size_t i = 0;
  for (; i < entries.size() && i < 4; ++i) {
    octal(header, 386 + i * 24, entries[i].first);
    octal(header, 386 + i * 24 + 12, entries[i].second);
  }
  header[482] = i < entries.size() ? 1 : 0;
  while (i < entries.size()) {
    std::string block(512, '\0');
    for (size_t k = 0; k < 21 && i < entries.size(); ++k, ++i) {
      octal(block, k * 24, entries[i].first);
      octal(block, k * 24 + 12, entries[i].second);
    }
    block[504] = i < entries.size() ? 1 : 0;
    blocks += block;
  }
  // Pads the condensed data to whole blocks: 60 bytes get 452 zeros, and an exact multiple, or
  // empty data, gets none.
  std::string padded = data + std::string((512 - data.size() % 512) % 512, '\0');
  return withChecksum(header) + blocks + padded;
}

TEST(TarReader, SparseMapsAreReadWholeOrRefused) {
  // Thirty runs of two bytes: the header's four and two extension blocks.
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  // Runs of two bytes at 0, 100, … 2900 add up to the 60 data bytes: 4 runs fit in the header, 21
  // in the first extension block and 5 in the second.
  for (uint64_t i = 0; i < 30; ++i) runs.push_back({i * 100, 2});
  std::string tar =
      gnuSparse(runs, 4000, std::string(60, 'd')) + TarBuilder().file("after", "a").finish();
  auto members = readAll(tar);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_TRUE(members[0].sparse);
  EXPECT_EQ(members[0].segments.size(), 30u);
  EXPECT_EQ(members[0].fileSize(), 4000u);
  EXPECT_EQ(members[1].path, "after");

  // 44100 zero-length runs need 2100 extension blocks after the header's four runs, which is
  // 1,075,200 bytes of map, just past 1 MiB (1,048,576).
  std::vector<std::pair<uint64_t, uint64_t>> tooMany(21 * 2100, {0, 0});
  // Overlap: the run at 5 starts inside 0..10. Past the end: 95 + 10 = 105 > 100. Less than the
  // data: the single run covers 5 of the 10 stored bytes.
  const std::pair<const char*, std::string> refused[] = {
      {"runs overlap", gnuSparse({{0, 10}, {5, 10}}, 100, std::string(20, 'd'))},
      {"run past the end", gnuSparse({{95, 10}}, 100, std::string(10, 'd'))},
      {"runs hold less than the data", gnuSparse({{0, 5}}, 100, std::string(10, 'd'))},
      {"map over 1 MiB", gnuSparse(tooMany, 100, "")},
  };
  for (const auto& [name, bytes] : refused) {
    std::optional<IoError> error;
    readAll(bytes + std::string(1024, '\0'), &error);
    EXPECT_TRUE(error.has_value()) << name;
  }

  // The pax forms: 0.1 keeps its map in a record, 1.0 at the start of the data.
  TarBuilder pax01;
  // Three numbers cannot form offset,length pairs, so this map is refused.
  pax01.pax({{"GNU.sparse.map", "10,3,20"}, {"GNU.sparse.size", "100"}});
  std::optional<IoError> odd;
  readAll(pax01.file("f", "abc").finish(), &odd);
  EXPECT_TRUE(odd.has_value());
  TarBuilder pax10;
  pax10.pax({{"GNU.sparse.major", "1"},
             {"GNU.sparse.minor", "0"},
             {"GNU.sparse.name", "real/name"},
             {"GNU.sparse.realsize", "100"}});
  // A version 1.0 map is a count followed by that many offset and length lines, padded to one
  // block. The runs 10+3 and 90+2 account for the five condensed bytes that follow it.
  std::string map = "2\n10\n3\n90\n2\n";
  map.resize(512, '\0');
  // The member's path comes from GNU.sparse.name, and its size is the condensed 5 bytes, not the
  // real 100.
  members = readAll(pax10.file("GNUSparseFile.1/name", map + "abcde").finish());
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].path, "real/name");
  EXPECT_EQ(members[0].size, 5u);
  ASSERT_EQ(members[0].segments.size(), 2u);
  EXPECT_EQ(members[0].segments[1].offset, 90u);
}

}  // namespace
}  // namespace vumo::archive
