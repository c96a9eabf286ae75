// HEIF images (HEVC-coded, as phones write their photos, grids of tiles included) and AVIF
// (AV1-coded), through libheif. The container is read first, without decoding: the items that
// decoding the primary image runs (its tiles, its alpha) and, for each, the largest picture its
// parameter sets declare and the pictures its stream holds. Those bound the samples the codecs
// pass over and the memory they hold, as the header of every other format bounds its decoder.
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "image_decode_parts.h"

namespace vumo::platform::tesseract_recognizer {
namespace {

constexpr uint32_t fourCc(const char (&name)[5]) {
  return (uint32_t(uint8_t(name[0])) << 24) | (uint32_t(uint8_t(name[1])) << 16) |
         (uint32_t(uint8_t(name[2])) << 8) | uint8_t(name[3]);
}

// Items of one file: a grid's tiles and its alpha's are items too. Phones write some tens; a
// grid holds at most 256 x 256 tiles. What the container lists for them (data extents,
// property associations, references) is bounded as well, however few bytes it takes: fields
// may be declared zero bytes wide. Properties are indexed with 15 bits.
constexpr size_t kMaxHeifItems = 65536 + 1024;
constexpr size_t kMaxHeifListed = 16 * kMaxHeifItems;
constexpr size_t kMaxHeifProperties = 32767;
// What a codec holds at once besides the picture it decodes: the pictures a stream may refer
// back to (sixteen in HEVC, eight in AV1). A photo holds one picture, and none is kept.
constexpr int64_t kHevcHeldPictures = 17, kAv1HeldPictures = 9;
// Each coded item decoded costs a codec set up and torn down, about 0.2 ms whatever its size:
// it counts as at least this many samples, so that a grid of thousands of references to one
// tiny tile costs what it takes.
constexpr int64_t kMinSamplesPerItem = 1 << 17;

// Big-endian fields of a box; past the end every read gives 0 and `ok` turns false.
class Fields {
 public:
  Fields(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t take(size_t bytes) {
    if (bytes > size_ - at_) {
      ok_ = false;
      at_ = size_;
      return 0;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value = value << 8 | data_[at_ + i];
    at_ += bytes;
    return value;
  }
  void skip(uint64_t bytes) {
    if (bytes > size_ - at_) ok_ = false;
    at_ += static_cast<size_t>(std::min<uint64_t>(bytes, size_ - at_));
  }
  const uint8_t* here() const { return data_ + at_; }
  size_t left() const { return size_ - at_; }
  bool ok() const { return ok_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  bool ok_ = true;
};

struct Box {
  uint32_t type = 0;
  const uint8_t* body = nullptr;
  size_t size = 0;
};

// The boxes side by side in `data`: false at the end, or where a box runs past it.
class Boxes {
 public:
  Boxes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool next(Box& box) {
    if (size_ - at_ < 8) return false;
    uint64_t length = bigEndian32(data_ + at_);
    size_t header = 8;
    if (length == 1) {
      if (size_ - at_ < 16) return false;
      length = uint64_t{bigEndian32(data_ + at_ + 8)} << 32 | bigEndian32(data_ + at_ + 12);
      header = 16;
    } else if (length == 0) {
      length = size_ - at_;  // the last box runs to the end
    }
    if (length < header || length > size_ - at_) return false;
    box = {bigEndian32(data_ + at_ + 4), data_ + at_ + header,
           static_cast<size_t>(length - header)};
    at_ += length;
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Bits of a codec's parameter set, most significant first; past the end every read gives 0
// and `ok` turns false.
class Bits {
 public:
  Bits(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t take(int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_ >= 8 * size_) {
        ok_ = false;
        return 0;
      }
      value = value << 1 | ((data_[at_ / 8] >> (7 - at_ % 8)) & 1);
      ++at_;
    }
    return value;
  }
  // An unsigned Exp-Golomb number; a prefix of more than 31 zeros is damage.
  uint64_t golomb() {
    int zeros = 0;
    while (take(1) == 0) {
      if (!ok_ || ++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    return (uint64_t{1} << zeros) - 1 + take(zeros);
  }
  bool ok() const { return ok_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  bool ok_ = true;
};

// The largest picture a coded item's stream declares, and how many pictures it holds.
struct Coded {
  int64_t width = 0, height = 0;
  int64_t halfSamples = 6;  // samples a pixel, in halves: 2 grey, 3 for 4:2:0, 6 for 4:4:4
  int64_t sampleBytes = 2;
  int64_t pictures = 0;
  int64_t heldPictures = 1;

  void declare(int64_t w, int64_t h) {
    width = std::max(width, w);
    height = std::max(height, h);
  }
  int64_t pictureSamples() const { return width * height * halfSamples / 2; }
};

// An HEVC sequence parameter set, emulation prevention removed from as much of it as the
// fields read need.
bool readHevcSequence(const uint8_t* nal, size_t size, Coded& coded) {
  std::vector<uint8_t> payload;
  int zeros = 0;
  for (size_t i = 2; i < size && payload.size() < 512; ++i) {
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    payload.push_back(nal[i]);
    zeros = nal[i] == 0 ? zeros + 1 : 0;
  }
  Bits bits(payload.data(), payload.size());
  bits.take(4);  // the video parameter set
  const int subLayers = static_cast<int>(bits.take(3));
  bits.take(1);
  bits.take(88 + 8);  // the general profile and level
  bool profile[8] = {}, level[8] = {};
  for (int i = 0; i < subLayers; ++i) {
    profile[i] = bits.take(1);
    level[i] = bits.take(1);
  }
  if (subLayers > 0) bits.take(2 * (8 - subLayers));
  for (int i = 0; i < subLayers; ++i) bits.take((profile[i] ? 88 : 0) + (level[i] ? 8 : 0));
  bits.golomb();  // its own id
  const uint64_t chroma = bits.golomb();
  if (chroma == 3) bits.take(1);
  const uint64_t width = bits.golomb(), height = bits.golomb();
  if (bits.take(1)) {
    for (int i = 0; i < 4; ++i) bits.golomb();  // the conformance window
  }
  const uint64_t lumaDepth = bits.golomb() + 8, chromaDepth = bits.golomb() + 8;
  if (!bits.ok() || chroma > 3 || lumaDepth > 16 || chromaDepth > 16) return false;
  coded.declare(static_cast<int64_t>(width), static_cast<int64_t>(height));
  constexpr int64_t kHalfSamples[] = {2, 3, 4, 6};
  coded.halfSamples = std::max(coded.halfSamples, kHalfSamples[chroma]);
  coded.sampleBytes =
      std::max<int64_t>(coded.sampleBytes, std::max(lumaDepth, chromaDepth) > 8 ? 2 : 1);
  return true;
}

// HEVC NAL units, each after its 4-byte length (libheif hands an item's units on so, whatever
// its configuration says): sequence parameter sets are read, and pictures (the first slice of
// each) counted.
bool readHevcUnits(const uint8_t* data, size_t size, Coded& coded) {
  Fields units(data, size);
  while (units.left() > 0) {
    const uint64_t length = units.take(4);
    if (!units.ok() || length > units.left()) return false;
    const uint8_t* nal = units.here();
    if (length >= 3) {
      const int type = (nal[0] >> 1) & 63;
      if (type == 33 && !readHevcSequence(nal, length, coded)) return false;
      if (type < 32 && (nal[2] & 0x80)) ++coded.pictures;
    }
    units.skip(length);
  }
  return true;
}

// The HEVC configuration property: its parameter sets.
bool readHevcConfiguration(const Box& hvcC, Coded& coded) {
  if (hvcC.size < 23) return false;
  Fields arrays(hvcC.body + 22, hvcC.size - 22);
  for (uint64_t n = arrays.take(1), i = 0; i < n && arrays.ok(); ++i) {
    arrays.take(1);
    for (uint64_t units = arrays.take(2), u = 0; u < units && arrays.ok(); ++u) {
      const uint64_t length = arrays.take(2);
      if (length > arrays.left()) return false;
      const uint8_t* nal = arrays.here();
      if (length >= 3 && ((nal[0] >> 1) & 63) == 33 && !readHevcSequence(nal, length, coded)) {
        return false;
      }
      arrays.skip(length);
    }
  }
  return arrays.ok();
}

// An AV1 sequence header, up to the largest frame size it allows.
bool readAv1Sequence(const uint8_t* data, size_t size, Coded& coded) {
  Bits bits(data, size);
  bits.take(3);  // profile
  bits.take(1);  // still picture
  if (bits.take(1)) {
    bits.take(5);  // the one level of a reduced header
  } else {
    bool decoderModel = false;
    int delayBits = 0;
    if (bits.take(1)) {  // timing
      bits.take(64);
      if (bits.take(1)) {  // pictures at equal intervals: an unsigned variable-length number
        int zeros = 0;
        while (bits.ok() && zeros < 32 && bits.take(1) == 0) ++zeros;
        if (zeros < 32) bits.take(zeros);
      }
      decoderModel = bits.take(1);
      if (decoderModel) {
        delayBits = static_cast<int>(bits.take(5)) + 1;
        bits.take(32 + 5 + 5);
      }
    }
    const bool displayDelay = bits.take(1);
    for (uint64_t points = bits.take(5) + 1, i = 0; i < points && bits.ok(); ++i) {
      bits.take(12);
      if (bits.take(5) > 7) bits.take(1);
      if (decoderModel && bits.take(1)) bits.take(2 * delayBits + 1);
      if (displayDelay && bits.take(1)) bits.take(4);
    }
  }
  const int widthBits = static_cast<int>(bits.take(4)) + 1;
  const int heightBits = static_cast<int>(bits.take(4)) + 1;
  const auto width = static_cast<int64_t>(bits.take(widthBits)) + 1;
  const auto height = static_cast<int64_t>(bits.take(heightBits)) + 1;
  if (!bits.ok()) return false;
  coded.declare(width, height);
  return true;
}

// AV1 open bitstream units: sequence headers are read, and frames counted.
bool readAv1Units(const uint8_t* data, size_t size, Coded& coded) {
  size_t at = 0;
  while (at < size) {
    const uint8_t header = data[at];
    const int type = (header >> 3) & 15;
    at += 1 + ((header >> 2) & 1);
    uint64_t length = 0;
    if (header & 2) {  // its size, in up to eight bytes of seven bits
      int i = 0;
      for (; i < 8 && at < size; ++i) {
        length |= uint64_t{data[at] & 0x7Fu} << (7 * i);
        if (!(data[at++] & 0x80)) break;
      }
      if (i == 8) return false;
    } else {
      length = at <= size ? size - at : 0;
    }
    if (at > size || length > size - at) return false;
    if (type == 1 && !readAv1Sequence(data + at, length, coded)) return false;
    if (type == 3 || type == 6) ++coded.pictures;
    at += length;
  }
  return true;
}

struct Item {
  uint32_t type = 0;
  std::vector<uint32_t> properties;  // indices into the property container, from 1
  int method = 0;                    // where its data lie: the file, or the item data box
  uint64_t base = 0;
  std::vector<std::pair<uint64_t, uint64_t>> extents;  // offset and length; 0: to the end
};

struct Reference {
  uint32_t type, from;
  std::vector<uint32_t> to;
};

// The parts of a file's meta box that decoding its primary image goes by.
struct Container {
  const uint8_t* file = nullptr;
  size_t size = 0;
  uint32_t primary = 0;
  std::map<uint32_t, Item> items;
  std::vector<Box> properties;
  std::vector<Reference> references;
  Box itemData;
  uint64_t read = 0;  // the item bytes gathered so far
  size_t listed = 0;  // extents, associations and references held so far

  // False once the container lists more than it may.
  bool list(uint64_t count) {
    if (count > kMaxHeifListed - listed) return false;
    listed += static_cast<size_t>(count);
    return true;
  }

  Item* item(uint32_t id) {
    auto it = items.find(id);
    return it == items.end() ? nullptr : &it->second;
  }
  Item* add(uint32_t id) {
    if (items.size() >= kMaxHeifItems && !item(id)) return nullptr;
    return &items[id];
  }
  const Box* property(const Item& item, uint32_t type) const {
    for (uint32_t index : item.properties) {
      if (index >= 1 && index <= properties.size() && properties[index - 1].type == type) {
        return &properties[index - 1];
      }
    }
    return nullptr;
  }
  std::vector<uint32_t> referenced(uint32_t type, uint32_t from) const {
    std::vector<uint32_t> to;
    for (const Reference& r : references) {
      if (r.type == type && r.from == from) to.insert(to.end(), r.to.begin(), r.to.end());
    }
    return to;
  }
  // An item's bytes, its extents joined; none when they lie outside the file, or when items
  // read over and over would cost this reading more than the file.
  std::optional<std::vector<uint8_t>> bytes(const Item& item) {
    const uint8_t* source = item.method == 0 ? file : itemData.body;
    const uint64_t sourceSize = item.method == 0 ? size : itemData.size;
    if (item.method > 1 || !source) return std::nullopt;
    std::vector<uint8_t> out;
    for (auto [offset, length] : item.extents) {
      const uint64_t at = item.base + offset;
      if (at < item.base || at > sourceSize) return std::nullopt;
      if (length == 0) length = sourceSize - at;
      if (length > sourceSize - at) return std::nullopt;
      read += length;
      if (read > 4 * uint64_t{size}) return std::nullopt;
      out.insert(out.end(), source + at, source + at + length);
    }
    return out;
  }
};

bool readItemInfo(const Box& iinf, Container& c) {
  Fields f(iinf.body, iinf.size);
  const uint64_t version = f.take(4) >> 24;
  f.take(version == 0 ? 2 : 4);
  if (!f.ok()) return false;
  Boxes entries(f.here(), f.left());
  for (Box infe; entries.next(infe);) {
    if (infe.type != fourCc("infe")) continue;
    Fields e(infe.body, infe.size);
    const uint64_t v = e.take(4) >> 24;
    if (v < 2) continue;  // no item type
    const auto id = static_cast<uint32_t>(e.take(v == 2 ? 2 : 4));
    e.take(2);
    const auto type = static_cast<uint32_t>(e.take(4));
    Item* item = c.add(id);
    if (!e.ok() || !item) return false;
    item->type = type;
  }
  return true;
}

bool readItemLocations(const Box& iloc, Container& c) {
  Fields f(iloc.body, iloc.size);
  const uint64_t version = f.take(4) >> 24;
  const uint64_t sizes = f.take(2);
  const size_t offsetBytes = sizes >> 12, lengthBytes = (sizes >> 8) & 15,
               baseBytes = (sizes >> 4) & 15, indexBytes = version >= 1 ? sizes & 15 : 0;
  const uint64_t count = f.take(version < 2 ? 2 : 4);
  for (uint64_t i = 0; i < count && f.ok(); ++i) {
    const auto id = static_cast<uint32_t>(f.take(version < 2 ? 2 : 4));
    const int method = version >= 1 ? static_cast<int>(f.take(2) & 15) : 0;
    f.take(2);  // the data reference
    const uint64_t base = f.take(baseBytes);
    const uint64_t extents = f.take(2);
    Item* item = c.add(id);
    if (!item || !c.list(extents)) return false;
    item->method = method;
    item->base = base;
    item->extents.clear();
    for (uint64_t e = 0; e < extents && f.ok(); ++e) {
      f.take(indexBytes);
      const uint64_t offset = f.take(offsetBytes);
      item->extents.emplace_back(offset, f.take(lengthBytes));
    }
  }
  return f.ok();
}

bool readProperties(const Box& iprp, Container& c) {
  Boxes boxes(iprp.body, iprp.size);
  for (Box box; boxes.next(box);) {
    if (box.type == fourCc("ipco")) {
      Boxes properties(box.body, box.size);
      for (Box property; properties.next(property);) {
        if (c.properties.size() >= kMaxHeifProperties) return false;
        c.properties.push_back(property);
      }
    } else if (box.type == fourCc("ipma")) {
      Fields f(box.body, box.size);
      const uint64_t versionFlags = f.take(4);
      const bool wideId = (versionFlags >> 24) >= 1, wideIndex = versionFlags & 1;
      const uint64_t entries = f.take(4);
      for (uint64_t i = 0; i < entries && f.ok(); ++i) {
        Item* item = c.add(static_cast<uint32_t>(f.take(wideId ? 4 : 2)));
        const uint64_t n = f.take(1);
        if (!item || !c.list(n)) return false;
        for (uint64_t a = 0; a < n && f.ok(); ++a) {
          item->properties.push_back(
              static_cast<uint32_t>(f.take(wideIndex ? 2 : 1) & (wideIndex ? 0x7FFF : 0x7F)));
        }
      }
      if (!f.ok()) return false;
    }
  }
  return true;
}

bool readReferences(const Box& iref, Container& c) {
  Fields f(iref.body, iref.size);
  const bool wide = (f.take(4) >> 24) >= 1;
  Boxes boxes(f.here(), f.left());
  for (Box box; boxes.next(box);) {
    Fields r(box.body, box.size);
    Reference reference{box.type, static_cast<uint32_t>(r.take(wide ? 4 : 2)), {}};
    const uint64_t n = r.take(2);
    if (!c.list(n + 1)) return false;
    for (uint64_t i = 0; i < n && r.ok(); ++i) {
      reference.to.push_back(static_cast<uint32_t>(r.take(wide ? 4 : 2)));
    }
    if (!r.ok()) return false;
    c.references.push_back(std::move(reference));
  }
  return true;
}

bool readContainer(const uint8_t* data, size_t size, Container& c) {
  c.file = data;
  c.size = size;
  Boxes top(data, size);
  Box meta;
  while (top.next(meta) && meta.type != fourCc("meta")) {
  }
  if (meta.type != fourCc("meta") || meta.size < 4) return false;
  Boxes boxes(meta.body + 4, meta.size - 4);
  bool ok = true;
  for (Box box; ok && boxes.next(box);) {
    if (box.type == fourCc("pitm")) {
      Fields f(box.body, box.size);
      c.primary = static_cast<uint32_t>(f.take((f.take(4) >> 24) == 0 ? 2 : 4));
      ok = f.ok();
    } else if (box.type == fourCc("iinf")) {
      ok = readItemInfo(box, c);
    } else if (box.type == fourCc("iloc")) {
      ok = readItemLocations(box, c);
    } else if (box.type == fourCc("iprp")) {
      ok = readProperties(box, c);
    } else if (box.type == fourCc("iref")) {
      ok = readReferences(box, c);
    } else if (box.type == fourCc("idat")) {
      c.itemData = box;
    }
  }
  return ok;
}

enum class Codec { kNone, kHevc, kAv1 };

// What decoding the primary image will cost, gathered item by item.
struct Plan {
  Codec codec = Codec::kNone;
  uint64_t heldBytes = 0;  // the most that one codec holds at once
  std::map<uint32_t, Coded> seen;
};

// A coded item: its size from its spatial extent property and from the parameter sets its
// codec reads, which must both be within the limit; its pictures spent.
Decoded planCoded(Container& c, uint32_t id, DecodeBudget& budget, Plan& plan) {
  Item* item = c.item(id);
  if (!item) return Decoded::kUndecodable;
  const Codec codec = item->type == fourCc("hvc1")   ? Codec::kHevc
                      : item->type == fourCc("av01") ? Codec::kAv1
                                                     : Codec::kNone;
  if (codec == Codec::kNone || (plan.codec != Codec::kNone && plan.codec != codec)) {
    return Decoded::kUndecodable;
  }
  plan.codec = codec;
  auto seen = plan.seen.find(id);
  if (seen == plan.seen.end()) {
    Coded coded;
    const Box* ispe = c.property(*item, fourCc("ispe"));
    if (!ispe || ispe->size < 12) return Decoded::kUndecodable;
    if (!withinPixelLimit(bigEndian32(ispe->body + 4), bigEndian32(ispe->body + 8))) {
      return Decoded::kTooLarge;
    }
    const std::optional<std::vector<uint8_t>> bytes = c.bytes(*item);
    if (!bytes) return Decoded::kUndecodable;
    if (codec == Codec::kHevc) {
      const Box* hvcC = c.property(*item, fourCc("hvcC"));
      coded.halfSamples = 2;
      coded.sampleBytes = 1;
      coded.heldPictures = kHevcHeldPictures;
      if (!hvcC || !readHevcConfiguration(*hvcC, coded) ||
          !readHevcUnits(bytes->data(), bytes->size(), coded)) {
        return Decoded::kUndecodable;
      }
    } else {
      // The sample size and subsampling are in the sequence header past what is read of it:
      // counted as the dearest, 4:4:4 of 12 bits.
      const Box* av1C = c.property(*item, fourCc("av1C"));
      coded.heldPictures = kAv1HeldPictures;
      if (!av1C || av1C->size < 4 || !readAv1Units(av1C->body + 4, av1C->size - 4, coded) ||
          !readAv1Units(bytes->data(), bytes->size(), coded)) {
        return Decoded::kUndecodable;
      }
    }
    if (coded.pictures == 0 || coded.width == 0) return Decoded::kUndecodable;
    if (!withinPixelLimit(coded.width, coded.height)) return Decoded::kTooLarge;
    seen = plan.seen.emplace(id, coded).first;
  }
  const Coded& coded = seen->second;
  const uint64_t held = static_cast<uint64_t>(std::min(coded.pictures, coded.heldPictures) *
                                              coded.pictureSamples() * coded.sampleBytes);
  plan.heldBytes = std::max(plan.heldBytes, held);
  const int64_t samples = std::max(
      coded.pictures * std::max(coded.pictureSamples(), kMinSamplesPerScan), kMinSamplesPerItem);
  if (plan.heldBytes > kMaxDecoderMemory || !budget.spend(samples)) return Decoded::kUndecodable;
  return Decoded::kImage;
}

// An image item as the decoder reads it: a coded one, or a grid of coded tiles put together on
// a canvas of the size the grid declares.
Decoded planImage(Container& c, uint32_t id, DecodeBudget& budget, Plan& plan) {
  Item* item = c.item(id);
  if (!item) return Decoded::kUndecodable;
  if (item->type != fourCc("grid")) return planCoded(c, id, budget, plan);
  const std::optional<std::vector<uint8_t>> bytes = c.bytes(*item);
  if (!bytes) return Decoded::kUndecodable;
  Fields f(bytes->data(), bytes->size());
  f.take(1);  // version
  const size_t fieldBytes = (f.take(1) & 1) ? 4 : 2;
  const uint64_t rows = f.take(1) + 1, columns = f.take(1) + 1;
  const auto width = static_cast<int64_t>(f.take(fieldBytes));
  const auto height = static_cast<int64_t>(f.take(fieldBytes));
  if (!f.ok()) return Decoded::kUndecodable;
  if (!withinPixelLimit(width, height)) return Decoded::kTooLarge;
  const std::vector<uint32_t> tiles = c.referenced(fourCc("dimg"), id);
  if (tiles.size() != rows * columns) return Decoded::kUndecodable;
  for (uint32_t tile : tiles) {
    if (Decoded planned = planCoded(c, tile, budget, plan); planned != Decoded::kImage) {
      return planned;
    }
  }
  // The canvas, in the tiles' own samples, is held beside the tile being decoded.
  int64_t halfSamples = 2, sampleBytes = 1;
  for (const auto& [tileId, coded] : plan.seen) {
    halfSamples = std::max(halfSamples, coded.halfSamples);
    sampleBytes = std::max(sampleBytes, coded.sampleBytes);
  }
  plan.heldBytes += static_cast<uint64_t>(width * height * halfSamples / 2 * sampleBytes);
  return plan.heldBytes <= kMaxDecoderMemory ? Decoded::kImage : Decoded::kUndecodable;
}

struct ContextFree {
  void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleRelease {
  void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ImageRelease {
  void operator()(heif_image* image) const { heif_image_release(image); }
};
struct OptionsFree {
  void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
};

Decoded decodeChecked(const uint8_t* data, size_t size, Codec codec, PixRef& out) {
  static std::once_flag started;
  static bool ready = false;
  std::call_once(started, [] {
    ready = !heif_init(nullptr).code && !heif_register_decoder_plugin(&hevcDecoderPlugin()).code;
  });
  if (!ready) return Decoded::kUndecodable;
  std::unique_ptr<heif_context, ContextFree> context(heif_context_alloc());
  if (!context) return Decoded::kUndecodable;
  // Tiles one after another on the calling thread, as every other decoder works.
  heif_context_set_max_decoding_threads(context.get(), 0);
  heif_context_set_maximum_image_size_limit(context.get(), static_cast<int>(kMaxImageSide));
  if (heif_context_read_from_memory_without_copy(context.get(), data, size, nullptr).code) {
    return Decoded::kUndecodable;
  }
  heif_image_handle* primary = nullptr;
  if (heif_context_get_primary_image_handle(context.get(), &primary).code) {
    return Decoded::kUndecodable;
  }
  std::unique_ptr<heif_image_handle, HandleRelease> handle(primary);
  if (!withinPixelLimit(heif_image_handle_get_width(primary),
                        heif_image_handle_get_height(primary))) {
    return Decoded::kTooLarge;
  }
  const bool alpha = heif_image_handle_has_alpha_channel(primary);
  std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_decoding_options_alloc());
  if (!options) return Decoded::kUndecodable;
  options->convert_hdr_to_8bit = 1;
  // Decoders that decode on the calling thread: of the AV1 decoders, the other starts a thread
  // for each processor at every image.
  options->decoder_id = codec == Codec::kAv1 ? "aom" : kHevcDecoderId;
  heif_image* decoded = nullptr;
  if (heif_decode_image(primary, &decoded, heif_colorspace_RGB,
                        alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                        options.get())
          .code) {
    return Decoded::kUndecodable;
  }
  std::unique_ptr<heif_image, ImageRelease> image(decoded);
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
  const int width = heif_image_get_width(decoded, heif_channel_interleaved);
  const int height = heif_image_get_height(decoded, heif_channel_interleaved);
  if (!plane || !withinPixelLimit(width, height)) return Decoded::kUndecodable;
  PixRef pix(pixCreateNoInit(width, height, 32));
  std::unique_ptr<uint8_t[]> row(new (std::nothrow) uint8_t[size_t{3} * width]);
  if (!pix || !row) return Decoded::kUndecodable;
  for (int y = 0; y < height; ++y) {
    const uint8_t* in = plane + static_cast<size_t>(y) * stride;
    if (alpha) {
      for (int x = 0; x < width; ++x, in += 4) {
        for (int i = 0; i < 3; ++i) row[3 * x + i] = overWhite(in[i], in[3]);
      }
      in = row.get();
    }
    setRow(pix.get(), y, in, Pixels::kRgb);
  }
  out = std::move(pix);
  return Decoded::kImage;
}

}  // namespace

bool isHeif(const uint8_t* data, size_t size) {
  return size >= 12 && bigEndian32(data + 4) == fourCc("ftyp");
}

Decoded decodeHeif(const uint8_t* data, size_t size, DecodeBudget& budget, PixRef& out) {
  try {
    Container container;
    if (!readContainer(data, size, container)) return Decoded::kUndecodable;
    Plan plan;
    const uint32_t primary = container.primary;
    if (Decoded planned = planImage(container, primary, budget, plan); planned != Decoded::kImage) {
      return planned;
    }
    // Auxiliary images of the primary one: its alpha, decoded with it (and its depth, which is
    // not, counted all the same).
    for (const Reference& r : container.references) {
      if (r.type != fourCc("auxl") || std::find(r.to.begin(), r.to.end(), primary) == r.to.end()) {
        continue;
      }
      const uint64_t held = plan.heldBytes;
      plan.heldBytes = 0;
      plan.seen.clear();
      if (Decoded planned = planImage(container, r.from, budget, plan);
          planned != Decoded::kImage) {
        return planned;
      }
      plan.heldBytes = std::max(plan.heldBytes, held);
    }
    return decodeChecked(data, size, plan.codec, out);
  } catch (...) {
    // The library and the codecs under it throw when an allocation fails.
    return Decoded::kUndecodable;
  }
}

}  // namespace vumo::platform::tesseract_recognizer
