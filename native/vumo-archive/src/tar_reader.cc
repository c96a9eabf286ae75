#include "tar_reader.h"

#include <algorithm>
#include <cstring>

namespace vumo::archive {
namespace {

using namespace tar_field;

IoError formatError(std::string message) {
  return IoError::plain(IoKind::Other, std::move(message));
}

std::string fieldText(const uint8_t* field, size_t length) {
  size_t n = 0;
  while (n < length && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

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
    for (size_t i = pos; valid && i < space; ++i) {
      if (data[i] < '0' || data[i] > '9' || length > data.size())
        valid = false;
      else
        length = length * 10 + static_cast<uint64_t>(data[i] - '0');
    }
    valid = valid && length > space - pos + 1 && pos + length <= data.size() &&
            data[pos + length - 1] == '\n';
    size_t equals = valid ? data.find('=', space + 1) : std::string::npos;
    if (!valid || equals == std::string::npos || equals >= pos + length - 1) {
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

}  // namespace

const std::vector<PaxRecord>* TarMember::paxExtensions() const {
  if (paxError) throw *paxError;
  return hasPax ? &pax : nullptr;
}

uint64_t parseNumeric(const uint8_t* field, size_t length, const char* name) {
  if (length > 0 && (field[0] & 0x80)) {
    // Base-256: big-endian binary in the rest of the field.
    uint64_t value = field[0] & 0x7f;
    for (size_t i = 1; i < length; ++i) {
      if (value >> 56) throw formatError(std::string("numeric field ") + name + " is too large");
      value = (value << 8) | field[i];
    }
    return value;
  }
  size_t i = 0;
  while (i < length && (field[i] == ' ' || field[i] == 0)) ++i;
  uint64_t value = 0;
  for (; i < length && field[i] != ' ' && field[i] != 0; ++i) {
    if (field[i] < '0' || field[i] > '7') {
      throw formatError(std::string("numeric field ") + name +
                        " was not a number: " + fieldText(field, length));
    }
    if (value >> 61) throw formatError(std::string("numeric field ") + name + " is too large");
    value = value * 8 + (field[i] - '0');
  }
  return value;
}

uint32_t headerChecksum(const TarHeader& header) {
  uint32_t sum = 0;
  for (size_t i = 0; i < kBlockSize; ++i) {
    bool inChecksum = i >= kChecksumOffset && i < kChecksumOffset + kChecksumLength;
    sum += inChecksum ? ' ' : header[i];
  }
  return sum;
}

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
  return std::memcmp(header.data() + kMagicOffset,
                     "ustar\0"
                     "00",
                     kMagicLength) == 0;
}

bool isGnu(const TarHeader& header) {
  return std::memcmp(header.data() + kMagicOffset, "ustar  \0", kMagicLength) == 0;
}

bool TarReader::readBlock(TarHeader& block) {
  size_t n = readFull(source_, block.data(), kBlockSize);
  if (n == 0) return false;
  if (n < kBlockSize) {
    throw IoError::plain(IoKind::UnexpectedEof, "failed to read entire block");
  }
  return true;
}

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
  skip((kBlockSize - size % kBlockSize) % kBlockSize);
  return text;
}

bool TarReader::next(TarMember& member) {
  if (ended_) return false;
  skip(remaining_ + padding_);
  remaining_ = padding_ = 0;

  std::optional<std::string> longName, longLink, paxData;
  for (;;) {
    TarHeader header;
    if (!readBlock(header)) {
      ended_ = true;
      return false;
    }
    if (std::all_of(header.begin(), header.end(), [](uint8_t b) { return b == 0; })) {
      ended_ = true;
      return false;
    }
    uint64_t stored = parseNumeric(header.data() + kChecksumOffset, kChecksumLength, "checksum");
    if (stored != headerChecksum(header)) throw formatError("archive header checksum mismatch");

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

    member = TarMember{};
    member.header = header;
    member.type = type;
    member.mode =
        static_cast<uint32_t>(parseNumeric(header.data() + kModeOffset, kModeLength, "mode"));
    member.mtime =
        static_cast<int64_t>(parseNumeric(header.data() + kMtimeOffset, kMtimeLength, "mtime"));
    member.size = size;
    if (paxData) {
      member.hasPax = true;
      member.pax = parsePax(*paxData, member.paxError);
    }

    if (longName) {
      member.path = *longName;
    } else if (const PaxRecord* path = findPax(member.pax, "path")) {
      member.path = path->value;
    } else {
      member.path = fieldText(header.data() + kNameOffset, kNameLength);
      if (isUstar(header)) {
        std::string prefix = fieldText(header.data() + kPrefixOffset, kPrefixLength);
        if (!prefix.empty()) member.path = prefix + "/" + member.path;
      }
    }
    if (longLink) {
      member.linkName = *longLink;
    } else if (const PaxRecord* linkPath = findPax(member.pax, "linkpath")) {
      member.linkName = linkPath->value;
    } else {
      std::string link = fieldText(header.data() + kLinkOffset, kLinkLength);
      if (!link.empty()) member.linkName = link;
    }
    if (const PaxRecord* paxSize = findPax(member.pax, "size")) {
      uint64_t value = 0;
      bool valid = !paxSize->value.empty() && paxSize->value.size() <= 19;
      for (char c : paxSize->value) {
        if (c < '0' || c > '9')
          valid = false;
        else
          value = value * 10 + static_cast<uint64_t>(c - '0');
      }
      if (!valid) throw formatError("malformed pax size: " + paxSize->value);
      member.size = value;
    }

    remaining_ = member.size;
    padding_ = (kBlockSize - member.size % kBlockSize) % kBlockSize;
    return true;
  }
}

size_t TarReader::MemberData::read(uint8_t* out, size_t capacity) {
  if (reader_.remaining_ == 0 || capacity == 0) return 0;
  size_t want = static_cast<size_t>(std::min<uint64_t>(capacity, reader_.remaining_));
  size_t n = reader_.source_.read(out, want);
  if (n == 0) throw IoError::plain(IoKind::UnexpectedEof, "truncated tar entry");
  reader_.remaining_ -= n;
  return n;
}

}  // namespace vumo::archive
