/*
 * Tests GzipDecoder by feeding gzip bytes from memory through a MemorySource and a BufferedReader,
 * then reading until a read returns zero. The inputs come from testing::gzip, so the decoder is
 * checked against zlib's own output. The tests cover several members and trailing bytes, optional
 * header fields, and which IoKind each kind of damage gives. They also check that header errors
 * appear on read and not in the constructor.
 */
#include "gzip_decoder.h"

#include <gtest/gtest.h>

#include "tar_fixture.h"

namespace vumo::archive {
namespace {

// Decodes all of `gz`; the error when decoding fails.
std::optional<IoError> decode(const std::string& gz, std::string* out = nullptr,
                              bool* trailingGarbage = nullptr) {
  // The source, the 4096-byte reader and the decoder form a chain, and each one holds a reference
  // to the one before it. All three live on this stack frame until the read loop ends.
  MemorySource source(reinterpret_cast<const uint8_t*>(gz.data()), gz.size());
  BufferedReader input(source, 4096);
  GzipDecoder decoder(input);
  std::string text;
  // Only IoError is caught. The loop stops at the first read that returns zero, so a read must not
  // return zero at a member boundary while more input remains.
  try {
    uint8_t buffer[1000];
    while (size_t n = decoder.read(buffer, sizeof buffer)) text.append(buffer, buffer + n);
  } catch (const IoError& error) {
    return error;
  }
  // The outputs are written only on success, so callers that pass no pointers can still check for
  // an error alone.
  if (out) *out = text;
  if (trailingGarbage) *trailingGarbage = decoder.trailingGarbage();
  return std::nullopt;
}

std::string sample() {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
  return text;
}

// Members follow one another as one stream; zero bytes after the last are padding, anything
// else there is told to the caller.
TEST(GzipDecoder, ReadsEveryMemberAndTellsWhatFollows) {
  std::string text = sample();
  std::string empty = testing::gzip(""), empties;
  // An empty member adds no output. If a read stopped and returned zero after each member, the
  // loop in decode would end at the first one and "b" would be lost.
  for (int i = 0; i < 100000; ++i) empties += empty;  // read in a loop, not a call per member
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
    bool garbage;
  } cases[] = {
      {"one member", testing::gzip(text), text, false},
      {"three members", testing::gzip("a") + testing::gzip(text) + testing::gzip("c"),
       "a" + text + "c", false},
      {"empty members", testing::gzip("a") + empties + testing::gzip("b"), "ab", false},
      {"zero padding", testing::gzip(text) + std::string(20000, '\0'), text, false},
      {"garbage", testing::gzip(text) + "garbage", text, true},
      {"zeros, then garbage", testing::gzip(text) + std::string(5000, '\0') + "x", text, true},
  };
  for (const Case& c : cases) {
    std::string decoded;
    bool garbage = false;
    auto error = decode(c.input, &decoded, &garbage);
    // Gtest streams the message only when the check fails, so error-> is evaluated only when an
    // error is present.
    EXPECT_EQ(error, std::nullopt) << c.name << ": " << error->what();
    EXPECT_EQ(decoded, c.expected) << c.name;
    EXPECT_EQ(garbage, c.garbage) << c.name;
  }
}

TEST(GzipDecoder, OptionalHeaderFieldsAreSkipped) {
  std::string gz = testing::gzip("hello");
  // A plain header is taken as exactly 10 bytes here, so everything after it is the deflate data
  // and trailer, which are reused unchanged behind the new header.
  std::string deflate = gz.substr(10);
  std::string header("\x1f\x8b\x08\x1e\0\0\0\0\0\x03", 10);  // FHCRC FEXTRA FNAME FCOMMENT
  header += std::string("\x03\0abc", 5) + std::string("name.tar\0", 9) + std::string("hi\0", 3);
  // The header CRC is the CRC-32 of every header byte before it. Only its low 16 bits are
  // appended, low byte first.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(header.data()), header.size());
  header += static_cast<char>(crc & 0xff);
  header += static_cast<char>((crc >> 8) & 0xff);
  std::string decoded;
  EXPECT_EQ(decode(header + deflate, &decoded), std::nullopt);
  EXPECT_EQ(decoded, "hello");
}

TEST(GzipDecoder, ErrorKindsAreToldApart) {
  std::string gz = testing::gzip(sample());
  auto flipped = [&](size_t offset, char mask) {
    std::string copy = gz;
    copy[offset] ^= mask;
    return copy;
  };
  std::string invalidBlockType = gz;
  // Byte 10 is the first deflate byte, and its bits 1 and 2 hold the first block's type. Setting
  // both gives type 3.
  invalidBlockType[10] |= 0x06;  // block type 3 is reserved
  // The name never ends in 70000 bytes. InvalidInput rather than UnexpectedEof is expected, so the
  // decoder gives up on an over-long name before the input runs out.
  std::string longName("\x1f\x8b\x08\x08\0\0\0\0\0\x03", 10);
  longName += std::string(70000, 'n');
  struct Case {
    const char* name;
    std::string input;
    IoKind kind;
  } cases[] = {
      {"bad magic", flipped(0, 0x01), IoKind::InvalidInput},
      {"bad method", flipped(2, 0x01), IoKind::InvalidInput},
      {"reserved flag", flipped(3, 0x20), IoKind::InvalidInput},
      {"over-long name", longName, IoKind::InvalidInput},
      {"header cut short", gz.substr(0, 6), IoKind::UnexpectedEof},
      {"empty file", "", IoKind::UnexpectedEof},
      {"invalid block type", invalidBlockType, IoKind::InvalidInput},
      {"deflate cut short", gz.substr(0, gz.size() / 2), IoKind::UnexpectedEof},
      {"trailer cut short", gz.substr(0, gz.size() - 3), IoKind::UnexpectedEof},
      {"bad crc", flipped(gz.size() - 8, 0x40), IoKind::InvalidInput},
      {"bad length", flipped(gz.size() - 1, 0x40), IoKind::InvalidInput},
      {"second member with a bad crc", gz + flipped(gz.size() - 8, 0x40), IoKind::InvalidInput},
      {"second member cut short", gz + gz.substr(0, gz.size() / 2), IoKind::UnexpectedEof},
      {"second member with a bad header", gz + flipped(1, 0x01), IoKind::InvalidInput},
  };
  for (const Case& c : cases) {
    auto error = decode(c.input);
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(error->kind(), c.kind) << c.name << ": " << error->message();
    // None of these failures come from the OS, so no osCode is expected.
    EXPECT_EQ(error->osCode(), std::nullopt) << c.name;
  }
}

TEST(GzipDecoder, HeaderErrorSurfacesOnFirstRead) {
  std::string bad = "not gzip at all";
  MemorySource source(reinterpret_cast<const uint8_t*>(bad.data()), bad.size());
  BufferedReader input(source, 64);
  GzipDecoder decoder(input);  // does not throw
  uint8_t byte;
  // The second read must fail as well. A read after a header error does not return zero as though
  // the input had ended.
  EXPECT_THROW(decoder.read(&byte, 1), IoError);
  EXPECT_THROW(decoder.read(&byte, 1), IoError);
}

}  // namespace
}  // namespace vumo::archive
