#include "vumo/platform/property_list.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "property_list_bytes.h"

namespace vumo::platform {
namespace {

// What placing a dictionary's keys costs libplist (see kMaxPropertyListKeyWeight).
uint64_t dictionaryKeyWeight(uint64_t keys, uint64_t keyBytes) {
  return keys * (keys + keyBytes / 64);
}

// XML bytes are cut into tokens, each from a "<" to the next ">". A token that another reading
// could end elsewhere (a "<" or an unbalanced quote inside, a document type with an internal
// subset, a comment, section or instruction not closed at that ">") is refused, so the depth
// counted here is the depth libplist would reach. No real property list has such a token, nor a
// NUL, which XML does not allow anywhere (libplist refuses one written as a reference).
bool xmlReadable(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos) return false;
  // The elements open at this point; for a dictionary, its keys so far and their bytes.
  struct Open {
    bool dictionary = false;
    uint64_t keys = 0;
    uint64_t keyBytes = 0;
  };
  std::vector<Open> open;
  size_t elements = 0;
  uint64_t keyWeight = 0;
  uint64_t referenceWork = 0;
  size_t text = 0;  // where the text before the next token begins
  auto close = [&] {
    const Open closed = open.back();
    open.pop_back();
    if (closed.dictionary) keyWeight += dictionaryKeyWeight(closed.keys, closed.keyBytes);
    return keyWeight <= kMaxPropertyListKeyWeight;
  };
  for (size_t at = bytes.find('<'); at != std::string_view::npos; at = bytes.find('<', at)) {
    const std::string_view before = bytes.substr(text, at - text);
    referenceWork += std::count(before.begin(), before.end(), '&') * before.size();
    if (referenceWork > kMaxPropertyListReferenceWork) return false;
    size_t end = bytes.find('>', at + 1);
    if (end == std::string_view::npos) return false;
    std::string_view token = bytes.substr(at, end + 1 - at);
    at = end + 1;
    text = at;
    if (token.find('<', 1) != std::string_view::npos) return false;
    // A comment ends at its first "-->" whatever quotes it holds (an apostrophe in prose).
    if (token.starts_with("<!--")) {
      if (token.size() < 7 || !token.ends_with("-->")) return false;
      continue;
    }
    auto count = [&](char c) { return std::count(token.begin(), token.end(), c); };
    if (count('"') % 2 != 0 || count('\'') % 2 != 0) return false;
    if (token.starts_with("<![CDATA[")) {
      if (!token.ends_with("]]>")) return false;
    } else if (token.starts_with("<?")) {
      if (token.size() < 4 || !token.ends_with("?>")) return false;
    } else if (token.starts_with("<!")) {
      if (token.find('[') != std::string_view::npos) return false;
    } else if (token.starts_with("</")) {
      if (!open.empty() && !close()) return false;
    } else {
      if (++elements > kMaxPropertyListObjects) return false;
      const std::string_view name = token.substr(1, token.find_first_of(" \t\r\n/>", 1) - 1);
      const bool empty = token.ends_with("/>");
      if (name == "key" && !open.empty() && open.back().dictionary) {
        ++open.back().keys;
        // The key's text runs to the next "<".
        if (!empty) open.back().keyBytes += std::min(bytes.find('<', at), bytes.size()) - at;
      }
      if (!empty) {
        if (open.size() >= kMaxPropertyListDepth) return false;
        open.push_back({name == "dict"});
      }
    }
  }
  while (!open.empty()) {
    if (!close()) return false;
  }
  return true;
}

uint64_t bigEndian(std::string_view bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// The count in an object's marker at `at`: its low four bits, or, when they are all set, the
// integer object that follows. Also where the object's contents begin; nothing when the count runs
// past `end`.
std::optional<std::pair<uint64_t, size_t>> objectCount(std::string_view bytes, size_t at,
                                                       size_t end) {
  uint64_t count = static_cast<uint8_t>(bytes[at]) & 0x0F;
  size_t contents = at + 1;
  if (count == 0x0F) {
    if (contents >= end) return std::nullopt;
    const uint8_t intMarker = static_cast<uint8_t>(bytes[contents]);
    const size_t width = size_t{1} << (intMarker & 0x0F);
    if (intMarker >> 4 != 0x1 || width > 8 || end - contents - 1 < width) return std::nullopt;
    count = bigEndian(bytes, contents + 1, width);
    contents += 1 + width;
  }
  return std::pair{count, contents};
}

// Walks the object graph of a binary property list as libplist will build it (every reference
// a new object, its text or data copied anew, its dictionaries' keys placed anew), without
// recursion, stopping at the limits. Anything out of bounds is refused, as is a string (key or
// value, ASCII or UTF-16) holding a NUL: libplist's readers of texts abort on a UTF-16 one and cut
// an ASCII one short.
bool binaryReadable(std::string_view bytes) {
  constexpr size_t kHeader = 8;
  constexpr size_t kTrailer = 32;
  if (bytes.size() < kHeader + kTrailer) return false;
  const size_t trailer = bytes.size() - kTrailer;
  const size_t offsetSize = static_cast<uint8_t>(bytes[trailer + 6]);
  const size_t refSize = static_cast<uint8_t>(bytes[trailer + 7]);
  const uint64_t objects = bigEndian(bytes, trailer + 8, 8);
  const uint64_t root = bigEndian(bytes, trailer + 16, 8);
  const uint64_t table = bigEndian(bytes, trailer + 24, 8);
  if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) return false;
  if (table < kHeader || table > trailer || objects > (trailer - table) / offsetSize) return false;
  struct Pending {
    uint64_t index;
    size_t depth;
  };
  std::vector<Pending> pending{{root, 1}};
  // A string referenced many times is read once: the walk stays linear in the bytes.
  std::vector<bool> textRead(objects);
  size_t visited = 0;
  uint64_t copied = 0;
  const uint64_t maxCopied =
      kPropertyListCopiesPerByte * bytes.size() + kPropertyListSharedCopyBytes;
  uint64_t keyWeight = 0;
  // Where object `index` begins; nothing when it lies outside the objects.
  auto objectAt = [&](uint64_t index) -> std::optional<uint64_t> {
    if (index >= objects) return std::nullopt;
    const uint64_t at = bigEndian(bytes, table + index * offsetSize, offsetSize);
    if (at < kHeader || at >= table) return std::nullopt;
    return at;
  };
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    if (++visited > kMaxPropertyListObjects || next.depth > kMaxPropertyListDepth) return false;
    const std::optional<uint64_t> found = objectAt(next.index);
    if (!found) return false;
    const uint64_t at = *found;
    const uint8_t type = static_cast<uint8_t>(bytes[at]) >> 4;
    const bool data = type == 0x4;
    const bool ascii = type == 0x5;
    const bool utf16 = type == 0x6;
    const bool container = type == 0xA || type == 0xC || type == 0xD;  // array, set, dictionary
    if (!data && !ascii && !utf16 && !container) continue;  // the others have a fixed size
    const auto counted = objectCount(bytes, at, table);
    if (!counted) return false;
    const auto [count, contents] = *counted;
    if (!container) {
      const size_t unit = utf16 ? 2 : 1;
      if (count > (table - contents) / unit) return false;
      // Copied at each reference; a UTF-16 text into UTF-8 of up to three bytes a unit. The
      // visits are bounded, so the sum cannot wrap.
      copied += utf16 ? 3 * count : count;
      if (copied > maxCopied) return false;
      if (data || textRead[next.index]) continue;
      textRead[next.index] = true;
      const std::string_view text = bytes.substr(contents, count * unit);
      for (size_t i = 0; i < text.size(); i += unit) {
        if (text[i] == '\0' && (!utf16 || text[i + 1] == '\0')) return false;
      }
      continue;
    }
    if (count > kMaxPropertyListObjects) return false;
    const uint64_t children = type == 0xD ? count * 2 : count;  // keys, then values
    if (visited + pending.size() + children > kMaxPropertyListObjects) return false;
    if (children * refSize > table - contents) return false;
    for (uint64_t i = 0; i < children; ++i) {
      pending.push_back({bigEndian(bytes, contents + i * refSize, refSize), next.depth + 1});
    }
    if (type != 0xD) continue;
    // The keys' lengths, from their markers (the keys themselves are walked as strings, which
    // checks that they fit; no length past the objects keeps the sum from wrapping); a key that
    // is no string counts as empty.
    uint64_t keyBytes = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const std::optional<uint64_t> key =
          objectAt(bigEndian(bytes, contents + i * refSize, refSize));
      if (!key) return false;
      const uint8_t keyType = static_cast<uint8_t>(bytes[*key]) >> 4;
      if (keyType != 0x5 && keyType != 0x6) continue;
      const auto length = objectCount(bytes, *key, table);
      if (!length || length->first > table) return false;
      keyBytes += keyType == 0x6 ? 3 * length->first : length->first;
    }
    keyWeight += dictionaryKeyWeight(count, keyBytes);
    if (keyWeight > kMaxPropertyListKeyWeight) return false;
  }
  return true;
}

struct CharFree {
  void operator()(char* text) const { free(text); }
};

PropertyListValue convert(plist_t node) {
  PropertyListValue out;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      char* raw = nullptr;
      plist_get_string_val(node, &raw);
      std::unique_ptr<char, CharFree> text(raw);
      if (!text) break;
      out.kind = PropertyListValue::Kind::kString;
      out.string = text.get();
      break;
    }
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      out.kind = PropertyListValue::Kind::kBoolean;
      out.boolean = value != 0;
      break;
    }
    case PLIST_UINT: {
      // Integers are kept as 64 raw bits; negative values come back as such.
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      out.kind = PropertyListValue::Kind::kInteger;
      out.integer = static_cast<int64_t>(value);
      break;
    }
    case PLIST_REAL: {
      out.kind = PropertyListValue::Kind::kReal;
      plist_get_real_val(node, &out.real);
      break;
    }
    case PLIST_ARRAY: {
      // Walked in order: libplist finds an item by its index from the array's start.
      out.kind = PropertyListValue::Kind::kArray;
      out.array.reserve(plist_array_get_size(node));
      plist_array_iter it = nullptr;
      plist_array_new_iter(node, &it);
      std::unique_ptr<void, void (*)(void*)> iterator(it, &free);
      for (;;) {
        plist_t item = nullptr;
        plist_array_next_item(node, it, &item);
        if (!item) break;
        out.array.push_back(convert(item));
      }
      break;
    }
    case PLIST_DICT: {
      out.kind = PropertyListValue::Kind::kDictionary;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      std::unique_ptr<void, void (*)(void*)> iterator(it, &free);
      for (;;) {
        char* rawKey = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &rawKey, &value);
        if (!rawKey) break;
        std::unique_ptr<char, CharFree> key(rawKey);
        out.dictionary.emplace_back(key.get(), value ? convert(value) : PropertyListValue{});
      }
      break;
    }
    default:
      break;
  }
  return out;
}

}  // namespace

PropertyListValue::PropertyListValue() = default;

const PropertyListValue* PropertyListValue::member(std::string_view key) const {
  if (kind != Kind::kDictionary) return nullptr;
  for (const auto& [name, value] : dictionary) {
    if (name == key) return &value;
  }
  return nullptr;
}

bool propertyListBytesWithinLimits(std::string_view bytes) {
  if (bytes.size() > UINT32_MAX) return false;
  return bytes.starts_with("bplist") ? binaryReadable(bytes) : xmlReadable(bytes);
}

PlistPtr parsePropertyListBytes(std::string_view bytes) {
  if (bytes.empty() || !propertyListBytesWithinLimits(bytes)) return nullptr;
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  return PlistPtr(raw);
}

std::optional<PropertyListValue> readPropertyList(std::string_view bytes) {
  PlistPtr root = parsePropertyListBytes(bytes);
  if (!root) return std::nullopt;
  return convert(root.get());
}

}  // namespace vumo::platform
