// Info.plist reading with libplist (XML and binary property lists).
#include "vumo/platform/bundle_info.h"

#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "property_list_bytes.h"
#include "vumo/platform/file_io.h"

namespace vumo::platform {

namespace {

// A real Info.plist is a few KB; a larger one is not read (a link to an endless device, say).
constexpr size_t kMaxInfoPlistBytes = size_t{1} << 20;

struct CharDeleter {
  void operator()(char* p) const { free(p); }
};

PropertyValue convert(plist_t node) {
  PropertyValue out;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      std::unique_ptr<char, CharDeleter> owned(text);
      out.value = std::string(text ? text : "");
      break;
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      out.value = b != 0;
      break;
    }
    case PLIST_UINT: {
      // This libplist keeps every integer as 64 raw bits; negative values come back as such.
      uint64_t n = 0;
      plist_get_uint_val(node, &n);
      out.value = static_cast<int64_t>(n);
      break;
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      out.value = d;
      break;
    }
    default:
      break;
  }
  return out;
}

}  // namespace

std::optional<InfoDictionary> readBundleInfoDictionary(const std::string& bundlePath) {
  struct stat st;
  if (::stat(bundlePath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  InfoDictionary dictionary;
  for (const char* relative : {"/Contents/Info.plist", "/Info.plist"}) {
    // The bundle's own file, followed through a link as the system's bundle reader does; a
    // FIFO, device or oversized file there reads as a missing one.
    std::string bytes;
    if (readFile(bundlePath + relative, bytes, kMaxInfoPlistBytes) != 0) continue;
    PlistPtr owned = parsePropertyListBytes(bytes);
    plist_t root = owned.get();
    if (!root || plist_get_node_type(root) != PLIST_DICT) return dictionary;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root, &it);
    std::unique_ptr<void, void (*)(void*)> ownedIterator(it, &free);
    for (;;) {
      char* key = nullptr;
      plist_t value = nullptr;
      plist_dict_next_item(root, it, &key, &value);
      if (!key) break;
      std::unique_ptr<char, CharDeleter> ownedKey(key);
      if (value) dictionary[key] = convert(value);
    }
    return dictionary;
  }
  return dictionary;
}

std::string mainBundlePath() {
  // On Linux a program may be told which bundle it runs from (a share extension inside its
  // containing application, for example).
  if (const char* bundle = std::getenv("VUMO_SIM_BUNDLE"); bundle && *bundle) return bundle;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  std::filesystem::path dir = exe.parent_path();
  if (dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents") {
    return dir.parent_path().parent_path().string();
  }
  return dir.string();
}

}  // namespace vumo::platform
