// Reader of tar archives: v7, ustar, GNU (long names and long link names, sparse members with
// their extension headers) and pax (local extension records folded into the member that follows,
// sparse members of every version; global headers reported as members). A zero block or the end
// of the stream at a header boundary ends the archive.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "byte_stream.h"
#include "io_error.h"

namespace vumo::archive {

constexpr size_t kBlockSize = 512;
// Long-name, long-link and pax records are held whole in memory; none that a real archive
// carries comes near this.
constexpr size_t kMaxExtensionRecord = 1048576;
using TarHeader = std::array<uint8_t, kBlockSize>;

// Where the fields of a header block lie (offset, length), for the reader and the serializer.
namespace tar_field {
constexpr size_t kNameOffset = 0, kNameLength = 100;
constexpr size_t kModeOffset = 100, kModeLength = 8;
constexpr size_t kUidOffset = 108, kGidOffset = 116, kIdLength = 8;
constexpr size_t kSizeOffset = 124, kSizeLength = 12;
constexpr size_t kMtimeOffset = 136, kMtimeLength = 12;
constexpr size_t kChecksumOffset = 148, kChecksumLength = 8;
constexpr size_t kTypeOffset = 156;
constexpr size_t kLinkOffset = 157, kLinkLength = 100;
constexpr size_t kMagicOffset = 257, kMagicLength = 8;
constexpr size_t kDevMajorOffset = 329, kDevMinorOffset = 337, kDevLength = 8;
constexpr size_t kPrefixOffset = 345, kPrefixLength = 155;
}  // namespace tar_field

namespace tar_type {
constexpr char kRegular = '0';
constexpr char kRegularOld = '\0';
constexpr char kHardLink = '1';
constexpr char kSymlink = '2';
constexpr char kCharDevice = '3';
constexpr char kBlockDevice = '4';
constexpr char kDirectory = '5';
constexpr char kFifo = '6';
constexpr char kContiguous = '7';
constexpr char kPaxLocal = 'x';
constexpr char kPaxGlobal = 'g';
constexpr char kGnuLongName = 'L';
constexpr char kGnuLongLink = 'K';
constexpr char kGnuSparse = 'S';
constexpr char kGnuDumpDir = 'D';
constexpr char kGnuVolumeLabel = 'V';
}  // namespace tar_type

struct PaxRecord {
  std::string key;
  std::string value;
};

// A run of data in a sparse file; what lies between runs is a hole.
struct SparseSegment {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// One member as reported by the reader, without its data.
struct TarMember {
  TarHeader header{};  // the member's own header block, as read
  char type = tar_type::kRegular;
  // Bytes of data that follow the header (a pax "size" record wins over the header); 0 for
  // links, folders, devices and FIFOs whatever their size field says.
  uint64_t size = 0;
  std::string path;  // raw path bytes
  std::optional<std::string> linkName;
  bool hasPax = false;  // a pax local extension record preceded the member
  std::vector<PaxRecord> pax;
  std::optional<IoError> paxError;  // the pax records could not be parsed
  uint32_t mode = 0;
  int64_t mtime = 0;  // a pax "mtime" record wins over the header
  uint32_t mtimeNanos = 0;
  // A sparse file: the data holds `segments` one after the other, of a file of `realSize` bytes.
  bool sparse = false;
  uint64_t realSize = 0;
  std::vector<SparseSegment> segments;

  bool isRegular() const {
    return type == tar_type::kRegular || type == tar_type::kRegularOld ||
           type == tar_type::kGnuSparse;
  }
  // Folders, GNU dump folders, and old archives' regular members named with a final '/'.
  bool isDirectory() const {
    return type == tar_type::kDirectory || type == tar_type::kGnuDumpDir ||
           ((type == tar_type::kRegular || type == tar_type::kRegularOld) && !path.empty() &&
            path.back() == '/');
  }
  // The file's size once written.
  uint64_t fileSize() const { return sparse ? realSize : size; }
  // Extensions in effect for the member: none, the parsed records, or the parse error thrown.
  const std::vector<PaxRecord>* paxExtensions() const;
};

class TarReader {
 public:
  explicit TarReader(ByteSource& source) : source_(source), data_(*this) {}

  // Moves to the next member, skipping what is left of the current one. False at the end.
  bool next(TarMember& member);
  // Whether the archive ended at a zero block rather than at the end of the stream.
  bool endedAtZeroBlock() const { return endedAtZeroBlock_; }

  // The current member's data. Reads past what the archive holds throw UnexpectedEof.
  ByteSource& data() { return data_; }
  uint64_t remaining() const { return remaining_; }

 private:
  class MemberData : public ByteSource {
   public:
    explicit MemberData(TarReader& reader) : reader_(reader) {}
    size_t read(uint8_t* out, size_t capacity) override;

   private:
    TarReader& reader_;
  };

  // False at a clean end (no byte of the block read).
  bool readBlock(TarHeader& block);
  void skip(uint64_t count);
  std::string readExtension(uint64_t size);
  void readGnuSparseMap(const TarHeader& header, TarMember& member);
  void readPaxSparseMap(TarMember& member);

  ByteSource& source_;
  MemberData data_;
  uint64_t remaining_ = 0;
  uint64_t padding_ = 0;
  bool ended_ = false;
  bool endedAtZeroBlock_ = false;
};

// Header field helpers, shared with the serializer.
// A numeric field: octal digits, or big-endian two's complement when the first byte has its high
// bit set (base-256, which GNU writers use for what octal cannot hold, negative dates included).
int64_t parseSignedNumeric(const uint8_t* field, size_t length, const char* name);
// The same for fields that cannot be negative.
uint64_t parseNumeric(const uint8_t* field, size_t length, const char* name);
// A pax time, "[-]seconds[.fraction]", as seconds and nanoseconds rounded down; none when
// malformed or out of range.
std::optional<std::pair<int64_t, uint32_t>> parsePaxTime(std::string_view text);
uint32_t headerChecksum(const TarHeader& header);
// Old writers summed the header as signed bytes; readers accept either sum.
int32_t signedHeaderChecksum(const TarHeader& header);
void writeOctal(uint8_t* field, size_t length, uint64_t value);
void setChecksum(TarHeader& header);
bool isUstar(const TarHeader& header);
bool isGnu(const TarHeader& header);

}  // namespace vumo::archive
