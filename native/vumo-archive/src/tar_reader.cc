/*
 * Reads a tar stream header by header. `next` first skips what is left of the previous member's
 * data and padding, then folds GNU long-name, long-link and pax extension blocks into the member
 * after them. It verifies each header's checksum and fills a TarMember, with pax records
 * overriding header fields. A sparse member gets its segment map from the old GNU header and its
 * extension blocks, from pax records, or from the start of its data, and the map is checked
 * against the member's size. MemberData then hands out the member's bytes, counting down the
 * reader's remaining_.
 */
#include "tar_reader.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace vumo::archive {
namespace {

using namespace tar_field;

// Malformed content is kind Other, apart from InvalidInput for size limits and UnexpectedEof for
// truncation.
IoError formatError(std::string message) {
  return IoError::plain(IoKind::Other, std::move(message));
}

// Stops at the first NUL, or at the field's end when the field fills its whole width unterminated.
std::string fieldText(const uint8_t* field, size_t length) {
  size_t n = 0;
  while (n < length && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

// Only trailing NULs go; bytes inside the text stay.
std::string stripTrailingNuls(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// Records of the form "<length> <key>=<value>\n".
std::vector<PaxRecord> parsePax(const std::string& data, std::optional<IoError>& error) {
  std::vector<PaxRecord> records;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t space = data.find(' ', pos);
    uint64_t length = 0;
    bool valid = space != std::string::npos && space > pos;
    // The length counts the whole record, digits, space and newline included: "11 path=ab\n" is 11
    // bytes. Stopping once length passes data.size() keeps the multiply from overflowing.
    for (size_t i = pos; valid && i < space; ++i) {
      if (data[i] < '0' || data[i] > '9' || length > data.size())
        valid = false;
      else
        length = length * 10 + static_cast<uint64_t>(data[i] - '0');
    }
    // The record must reach past its own prefix, lie inside the data and end in a newline; the key
    // runs from after the space to '=', and the value from after '=' to that newline.
    valid = valid && length > space - pos + 1 && pos + length <= data.size() &&
            data[pos + length - 1] == '\n';
    size_t equals = valid ? data.find('=', space + 1) : std::string::npos;
    if (!valid || equals == std::string::npos || equals >= pos + length - 1) {
      // The first bad record stops parsing: the error is kept for the caller and the records
      // before it are still returned.
      error = formatError("malformed pax extension");
      return records;
    }
    records.push_back({data.substr(space + 1, equals - space - 1),
                       data.substr(equals + 1, pos + length - 1 - equals - 1)});
    pos += length;
  }
  return records;
}

const PaxRecord* findPax(const std::vector<PaxRecord>& records, std::string_view key) {
  const PaxRecord* found = nullptr;
  for (const auto& record : records) {
    if (record.key == key) found = &record;  // the last record of a key wins
  }
  return found;
}

std::optional<uint64_t> parseDecimal(std::string_view text) {
  // At most 19 digits, so the value stays below 2^64; empty text or any non-digit, a sign
  // included, gives nullopt.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// Where an old GNU sparse header keeps its map: four entries of offset and length in the
// header, 21 in each extension block, and a flag saying whether another block follows.
constexpr size_t kGnuSparseOffset = 386, kGnuSparseEntryLength = 24;
constexpr size_t kGnuHeaderSparseEntries = 4, kGnuIsExtendedOffset = 482;
constexpr size_t kGnuRealSizeOffset = 483;
constexpr size_t kGnuExtensionSparseEntries = 21, kGnuExtensionIsExtendedOffset = 504;

// Each entry is two octal fields of 12 bytes, offset then length.
void addGnuSparseEntries(const uint8_t* entries, size_t count, TarMember& member) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* entry = entries + i * kGnuSparseEntryLength;
    if (entry[0] == 0) return;  // an empty entry ends the map
    uint64_t offset = parseNumeric(entry, 12, "sparse offset");
    member.segments.push_back({offset, parseNumeric(entry + 12, 12, "sparse length")});
  }
}

IoError malformedSparse() { return formatError("malformed sparse map"); }

enum class PaxSparse { None, MapInRecords, MapInData };

// The pax records of sparse versions 0.0 (repeated offset and length records), 0.1 (one map
// record) and 1.0 (the map at the start of the data, read by the caller).
PaxSparse paxSparseRecords(TarMember& member) {
  const PaxRecord* major = findPax(member.pax, "GNU.sparse.major");
  const PaxRecord* minor = findPax(member.pax, "GNU.sparse.minor");
  const PaxRecord* map = findPax(member.pax, "GNU.sparse.map");
  // Version 1.0 needs both major 1 and minor 0; otherwise a map record means 0.1.
  bool version1 = major && minor && major->value == "1" && minor->value == "0";
  bool any = version1 || map;
  // Version 0.0 is tried only when there is neither a 1.0 marker nor a map record; a numbytes
  // record sets the length of the latest offset, so one before any offset is malformed.
  if (!any) {
    // Version 0.0: offset and length records in turn.
    for (const PaxRecord& record : member.pax) {
      if (record.key == "GNU.sparse.offset") {
        std::optional<uint64_t> offset = parseDecimal(record.value);
        if (!offset) throw malformedSparse();
        member.segments.push_back({*offset, 0});
      } else if (record.key == "GNU.sparse.numbytes") {
        std::optional<uint64_t> length = parseDecimal(record.value);
        if (!length || member.segments.empty()) throw malformedSparse();
        member.segments.back().length = *length;
      }
    }
    any = !member.segments.empty();
  }
  if (!any) return PaxSparse::None;
  // Version 0.1: the map is a comma list alternating offsets and lengths, so "0,512,4096,100"
  // gives segments (0,512) and (4096,100); an odd count is malformed. Under 1.0 the map record is
  // ignored.
  if (map && !version1) {
    std::string_view rest = map->value;
    std::vector<uint64_t> numbers;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::optional<uint64_t> value = parseDecimal(rest.substr(0, comma));
      if (!value) throw malformedSparse();
      numbers.push_back(*value);
      rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    }
    if (numbers.size() % 2 != 0) throw malformedSparse();
    for (size_t i = 0; i < numbers.size(); i += 2) {
      member.segments.push_back({numbers[i], numbers[i + 1]});
    }
  }
  member.sparse = true;
  // GNU.sparse.name replaces whatever path the header or pax path gave. A missing size record
  // leaves realSize 0 for checkSparseMap to derive.
  if (const PaxRecord* name = findPax(member.pax, "GNU.sparse.name")) member.path = name->value;
  const PaxRecord* realSize =
      findPax(member.pax, version1 ? "GNU.sparse.realsize" : "GNU.sparse.size");
  if (realSize) {
    std::optional<uint64_t> value = parseDecimal(realSize->value);
    if (!value) throw malformedSparse();
    member.realSize = *value;
  }
  return version1 ? PaxSparse::MapInData : PaxSparse::MapInRecords;
}

// Segments in order, apart, inside the file, holding exactly the member's data.
void checkSparseMap(TarMember& member) {
  // Without a stated real size, the file ends where the last segment ends.
  if (member.realSize == 0 && !member.segments.empty()) {
    member.realSize = member.segments.back().offset + member.segments.back().length;
  }
  uint64_t end = 0, total = 0;
  for (const SparseSegment& segment : member.segments) {
    // Written as offset > realSize - length so offset + length cannot overflow. Example: realSize
    // 1000 with (0,100) and (500,200) passes, totals 300, and the member's stored size must then
    // be 300.
    if (segment.offset < end || segment.length > member.realSize ||
        segment.offset > member.realSize - segment.length) {
      throw malformedSparse();
    }
    end = segment.offset + segment.length;
    total += segment.length;
  }
  if (total != member.size) throw malformedSparse();
}

}  // namespace

// A malformed pax block is raised only when its records are asked for; nullptr when the member had
// no pax block.
const std::vector<PaxRecord>* TarMember::paxExtensions() const {
  if (paxError) throw *paxError;
  return hasPax ? &pax : nullptr;
}

int64_t parseSignedNumeric(const uint8_t* field, size_t length, const char* name) {
  auto tooLarge = [&] {
    return formatError(std::string("numeric field ") + name + " is too large");
  };
  // Base-256: bytes 0x80 0x00 0x01 0x00 give 0, 0, 1, then 256; 0xFF 0xFF gives -1, then
  // -1*256+255 = -1. The range check before each multiply keeps the value inside int64.
  if (length > 0 && (field[0] & 0x80)) {
    // Base-256: the bit after the marker is the sign of a big-endian two's complement number.
    int64_t value = (field[0] & 0x40) ? (field[0] & 0x3f) - 64 : (field[0] & 0x3f);
    for (size_t i = 1; i < length; ++i) {
      if (value > (INT64_MAX >> 8) || value < (INT64_MIN >> 8)) throw tooLarge();
      value = value * 256 + field[i];
    }
    return value;
  }
  // Octal: leading spaces and NULs are skipped, and digits run to the next space or NUL or the
  // field's end. An all-blank field is 0.
  size_t i = 0;
  while (i < length && (field[i] == ' ' || field[i] == 0)) ++i;
  uint64_t value = 0;
  for (; i < length && field[i] != ' ' && field[i] != 0; ++i) {
    if (field[i] < '0' || field[i] > '7') {
      throw formatError(std::string("numeric field ") + name +
                        " was not a number: " + fieldText(field, length));
    }
    // Below 2^60 before the multiply, so the result stays below 2^63 and fits the signed return.
    if (value >> 60) throw tooLarge();
    value = value * 8 + (field[i] - '0');
  }
  return static_cast<int64_t>(value);
}

uint64_t parseNumeric(const uint8_t* field, size_t length, const char* name) {
  int64_t value = parseSignedNumeric(field, length, name);
  if (value < 0) throw formatError(std::string("numeric field ") + name + " is negative");
  return static_cast<uint64_t>(value);
}

// The seconds check keeps the next digit from overflowing. An empty integer part (".5" or "-")
// gives nullopt. Short fractions are padded to nine digits: "2.25" gives 2 s and 250000000 ns.
std::optional<std::pair<int64_t, uint32_t>> parsePaxTime(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  if (whole.empty()) return std::nullopt;
  int64_t seconds = 0;
  for (char c : whole) {
    if (c < '0' || c > '9' || seconds > (INT64_MAX - 9) / 10) return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  // Nanoseconds: the first nine digits of the fraction; the rest are dropped.
  uint32_t nanos = 0;
  for (size_t i = 0; i < fraction.size(); ++i) {
    if (fraction[i] < '0' || fraction[i] > '9') return std::nullopt;
    if (i < 9) nanos = nanos * 10 + static_cast<uint32_t>(fraction[i] - '0');
  }
  for (size_t i = fraction.size(); i < 9; ++i) nanos *= 10;
  if (!negative) return std::make_pair(seconds, nanos);
  // -1.5 is 1.5 s before the epoch: -2 s and 500000000 ns.
  if (nanos == 0) return std::make_pair(-seconds, 0u);
  return std::make_pair(-seconds - 1, 1000000000u - nanos);
}

// Every header byte is summed, with the checksum field's own bytes counted as spaces, since that
// is how the field was blank when the writer summed. The signed variant sums bytes as signed, and
// `next` accepts a match with either sum.
uint32_t headerChecksum(const TarHeader& header) {
  uint32_t sum = 0;
  for (size_t i = 0; i < kBlockSize; ++i) {
    bool inChecksum = i >= kChecksumOffset && i < kChecksumOffset + kChecksumLength;
    sum += inChecksum ? ' ' : header[i];
  }
  return sum;
}

int32_t signedHeaderChecksum(const TarHeader& header) {
  int32_t sum = 0;
  for (size_t i = 0; i < kBlockSize; ++i) {
    bool inChecksum = i >= kChecksumOffset && i < kChecksumOffset + kChecksumLength;
    sum += inChecksum ? ' ' : static_cast<int8_t>(header[i]);
  }
  return sum;
}

// Example: length 8 and value 100 give "0000144" and a NUL, since 100 is 1*64 + 4*8 + 4.
void writeOctal(uint8_t* field, size_t length, uint64_t value) {
  // Zero-padded digits right-aligned, the last byte left as the terminator.
  std::memset(field, '0', length - 1);
  field[length - 1] = 0;
  for (size_t i = length - 1; i-- > 0 && value;) {
    field[i] = static_cast<uint8_t>('0' + (value & 7));
    value >>= 3;
  }
}

void setChecksum(TarHeader& header) {
  uint8_t* field = header.data() + kChecksumOffset;
  writeOctal(field, kChecksumLength, headerChecksum(header));  // 7 digits and a NUL
}

bool isUstar(const TarHeader& header) {
  // The magic alone: writers differ in the version after it, and readers take the prefix of all.
  return std::memcmp(header.data() + kMagicOffset, "ustar\0", 6) == 0;
}

// GNU magic spans the magic and version fields together, "ustar" followed by two spaces and a NUL.
bool isGnu(const TarHeader& header) {
  return std::memcmp(header.data() + kMagicOffset, "ustar  \0", kMagicLength) == 0;
}

// false only when the stream ends with no byte of a new block read; a partial block is an
// unexpected end.
bool TarReader::readBlock(TarHeader& block) {
  size_t n = readFull(source_, block.data(), kBlockSize);
  if (n == 0) return false;
  if (n < kBlockSize) {
    throw IoError::plain(IoKind::UnexpectedEof, "failed to read entire block");
  }
  return true;
}

// Discards by reading, since the source only reads forward; a zero read before count is met is an
// unexpected end.
void TarReader::skip(uint64_t count) {
  uint8_t scratch[8192];
  while (count > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(count, sizeof scratch));
    size_t n = source_.read(scratch, want);
    if (n == 0) throw IoError::plain(IoKind::UnexpectedEof, "unexpected EOF during skip");
    count -= n;
  }
}

std::string TarReader::readExtension(uint64_t size) {
  // The record is held whole, so what it claims is checked before anything is read.
  if (size > kMaxExtensionRecord) {
    throw IoError::plain(IoKind::InvalidInput,
                         "extension record of " + std::to_string(size) + " bytes is too large");
  }
  std::string text(static_cast<size_t>(size), '\0');
  size_t n = readFull(source_, reinterpret_cast<uint8_t*>(text.data()), text.size());
  if (n < text.size()) {
    throw IoError::plain(IoKind::UnexpectedEof, "unexpected EOF in an extension record");
  }
  // The padding brings the record up to a whole block; a size already on a block boundary gets
  // none.
  skip((kBlockSize - size % kBlockSize) % kBlockSize);
  return text;
}

bool TarReader::next(TarMember& member) {
  if (ended_) return false;
  // Whatever the caller left unread of the previous member, and its padding, is skipped here, so
  // callers need not drain MemberData.
  skip(remaining_ + padding_);
  remaining_ = padding_ = 0;

  std::optional<std::string> longName, longLink, paxData;
  // An extension record describes the member after it: an archive that ends before that member
  // has lost it.
  auto memberMissing = [&](IoKind kind) {
    return IoError::plain(kind, "the archive ends after an extension record, without its member");
  };
  // Extension blocks are stored and the loop goes on to the next header; a later block of the same
  // kind replaces an earlier one before the member arrives.
  for (;;) {
    TarHeader header;
    if (!readBlock(header)) {
      ended_ = true;
      if (longName || longLink || paxData) throw memberMissing(IoKind::UnexpectedEof);
      return false;
    }
    // An all-zero block marks the archive's end; endedAtZeroBlock_ tells that apart from the
    // stream simply running out.
    if (std::all_of(header.begin(), header.end(), [](uint8_t b) { return b == 0; })) {
      ended_ = endedAtZeroBlock_ = true;
      if (longName || longLink || paxData) throw memberMissing(IoKind::Other);
      return false;
    }
    // The header is accepted if the stored value matches either the unsigned or the signed sum.
    uint64_t stored = parseNumeric(header.data() + kChecksumOffset, kChecksumLength, "checksum");
    if (stored != headerChecksum(header) &&
        static_cast<int64_t>(stored) != signedHeaderChecksum(header)) {
      throw formatError("archive header checksum mismatch");
    }

    char type = static_cast<char>(header[kTypeOffset]);
    uint64_t size = parseNumeric(header.data() + kSizeOffset, kSizeLength, "size");
    if (type == tar_type::kGnuLongName) {
      longName = stripTrailingNuls(readExtension(size));
      continue;
    }
    if (type == tar_type::kGnuLongLink) {
      longLink = stripTrailingNuls(readExtension(size));
      continue;
    }
    if (type == tar_type::kPaxLocal) {
      paxData = readExtension(size);
      continue;
    }

    // Reset so that no field from an earlier member survives into this one.
    member = TarMember{};
    member.header = header;
    member.type = type;
    member.mode =
        static_cast<uint32_t>(parseNumeric(header.data() + kModeOffset, kModeLength, "mode"));
    member.mtime = parseSignedNumeric(header.data() + kMtimeOffset, kMtimeLength, "mtime");
    member.size = size;
    if (paxData) {
      member.hasPax = true;
      // A malformed pax block does not stop the member: records before the fault still apply
      // below, and the error waits in paxError.
      member.pax = parsePax(*paxData, member.paxError);
    }

    // A pax path wins over a GNU long name, as other readers have it.
    if (const PaxRecord* path = findPax(member.pax, "path")) {
      member.path = path->value;
    } else if (longName) {
      member.path = *longName;
    } else {
      member.path = fieldText(header.data() + kNameOffset, kNameLength);
      // A ustar prefix is joined in front of the name with '/'.
      if (isUstar(header)) {
        std::string prefix = fieldText(header.data() + kPrefixOffset, kPrefixLength);
        if (!prefix.empty()) member.path = prefix + "/" + member.path;
      }
    }
    if (const PaxRecord* linkPath = findPax(member.pax, "linkpath")) {
      member.linkName = linkPath->value;
    } else if (longLink) {
      member.linkName = *longLink;
    } else {
      std::string link = fieldText(header.data() + kLinkOffset, kLinkLength);
      // An empty link field leaves linkName unset.
      if (!link.empty()) member.linkName = link;
    }
    // A pax size overrides the header's; a non-decimal one fails the member.
    if (const PaxRecord* paxSize = findPax(member.pax, "size")) {
      std::optional<uint64_t> value = parseDecimal(paxSize->value);
      if (!value) throw formatError("malformed pax size: " + paxSize->value);
      member.size = *value;
    }
    // A malformed or unrepresentable time leaves the header's.
    if (const PaxRecord* paxTime = findPax(member.pax, "mtime")) {
      if (auto time = parsePaxTime(paxTime->value)) {
        std::tie(member.mtime, member.mtimeNanos) = *time;
      }
    }
    // Links, folders, devices and FIFOs carry no data, whatever their size says: what follows
    // their header is the next header. A GNU dump folder's listing is data, and is skipped.
    if (std::string_view("123456").find(type) != std::string_view::npos ||
        (member.isDirectory() && type != tar_type::kGnuDumpDir)) {
      member.size = 0;
    }

    PaxSparse paxSparse = PaxSparse::None;
    // Old GNU sparse members read their map from the header; other regular, non-folder members
    // look for pax sparse records.
    if (type == tar_type::kGnuSparse) {
      readGnuSparseMap(header, member);
    } else if (member.isRegular() && !member.isDirectory()) {
      paxSparse = paxSparseRecords(member);
    }

    remaining_ = member.size;
    // The padding is computed from the stored size before a 1.0 map is taken out of the data, so
    // remaining_ plus padding_ still ends on a block boundary.
    padding_ = (kBlockSize - member.size % kBlockSize) % kBlockSize;
    // Sparse 1.0 keeps its map at the start of the data.
    if (paxSparse == PaxSparse::MapInData) readPaxSparseMap(member);
    if (member.sparse) checkSparseMap(member);
    return true;
  }
}

// The real size comes from the header; extension blocks follow while each one's flag is set,
// capped at kMaxExtensionRecord bytes in all.
void TarReader::readGnuSparseMap(const TarHeader& header, TarMember& member) {
  member.sparse = true;
  member.realSize = parseNumeric(header.data() + kGnuRealSizeOffset, kSizeLength, "realsize");
  addGnuSparseEntries(header.data() + kGnuSparseOffset, kGnuHeaderSparseEntries, member);
  // Entries past the header's four come in extension blocks, held whole like extension records.
  size_t held = 0;
  for (bool extended = header[kGnuIsExtendedOffset] != 0; extended;) {
    TarHeader block;
    if (readFull(source_, block.data(), kBlockSize) != kBlockSize) {
      throw IoError::plain(IoKind::UnexpectedEof, "unexpected EOF in a sparse header");
    }
    held += kBlockSize;
    if (held > kMaxExtensionRecord) {
      throw IoError::plain(
          IoKind::InvalidInput,
          "sparse map of more than " + std::to_string(kMaxExtensionRecord) + " bytes is too large");
    }
    addGnuSparseEntries(block.data(), kGnuExtensionSparseEntries, member);
    extended = block[kGnuExtensionIsExtendedOffset] != 0;
  }
}

void TarReader::readPaxSparseMap(TarMember& member) {
  // Decimal numbers, one a line: the count, then offset and length of each segment; the map
  // fills whole blocks.
  uint8_t block[kBlockSize];
  size_t have = 0, at = 0, consumed = 0;
  // Reads one newline-ended decimal, pulling up to a block of the member's data at a time; running
  // out of data mid-number is malformed, and the blocks read are capped like extension records.
  auto number = [&]() -> uint64_t {
    std::string digits;
    for (;;) {
      if (at == have) {
        if (remaining_ == 0) throw formatError("malformed sparse map");
        consumed += kBlockSize;
        if (consumed > kMaxExtensionRecord) {
          throw IoError::plain(IoKind::InvalidInput, "sparse map of more than " +
                                                         std::to_string(kMaxExtensionRecord) +
                                                         " bytes is too large");
        }
        have =
            readFull(data_, block, static_cast<size_t>(std::min<uint64_t>(remaining_, kBlockSize)));
        at = 0;
      }
      char c = static_cast<char>(block[at++]);
      if (c == '\n') break;
      digits.push_back(c);
    }
    std::optional<uint64_t> value = parseDecimal(digits);
    if (!value) throw formatError("malformed sparse map");
    return *value;
  };
  // Example: "2\n0\n512\n4096\n100\n" gives count 2 and segments (0,512) and (4096,100). The rest
  // of the last block read is dropped, so the file data starts on the next block boundary.
  uint64_t count = number();
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t offset = number();
    member.segments.push_back({offset, number()});
  }
  // The member's size becomes the data left after the map's blocks.
  member.size = remaining_;
}

// Reads at most what is left of the member, returning 0 at its end; the source giving nothing
// before then means the archive is truncated.
size_t TarReader::MemberData::read(uint8_t* out, size_t capacity) {
  if (reader_.remaining_ == 0 || capacity == 0) return 0;
  size_t want = static_cast<size_t>(std::min<uint64_t>(capacity, reader_.remaining_));
  size_t n = reader_.source_.read(out, want);
  if (n == 0) throw IoError::plain(IoKind::UnexpectedEof, "truncated tar entry");
  reader_.remaining_ -= n;
  return n;
}

}  // namespace vumo::archive
