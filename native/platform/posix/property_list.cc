#include "vumo/platform/property_list.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

namespace vumo::platform {
namespace {

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};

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
      out.kind = PropertyListValue::Kind::kArray;
      uint32_t count = plist_array_get_size(node);
      for (uint32_t i = 0; i < count; ++i) {
        plist_t item = plist_array_get_item(node, i);
        out.array.push_back(item ? convert(item) : PropertyListValue{});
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

const PropertyListValue* PropertyListValue::member(std::string_view key) const {
  if (kind != Kind::kDictionary) return nullptr;
  for (const auto& [name, value] : dictionary) {
    if (name == key) return &value;
  }
  return nullptr;
}

std::optional<PropertyListValue> readPropertyList(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  std::unique_ptr<void, PlistFree> root(raw);
  if (!root) return std::nullopt;
  return convert(root.get());
}

}  // namespace vumo::platform
