#include "vumo/platform/user_defaults.h"

#include <plist/plist.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "property_list_bytes.h"
#include "vumo/platform/bundle_info.h"
#include "vumo/platform/file_io.h"
#include "vumo/platform/path_components.h"
#include "vumo/platform/user_paths.h"

namespace vumo::platform {
namespace {

// A domain's defaults are a few KB; the cap keeps a planted file from costing more.
constexpr size_t kMaxDefaultsBytes = size_t{1} << 20;

// The stored dictionary; an empty one when the file is missing or is not a dictionary.
PlistPtr readDictionary(const std::string& path) {
  std::string bytes;
  if (readFile(path, bytes, kMaxDefaultsBytes) == 0 && !bytes.empty()) {
    PlistPtr root = parsePropertyListBytes(bytes);
    if (root && plist_get_node_type(root.get()) == PLIST_DICT) return root;
  }
  return PlistPtr(plist_new_dict());
}

}  // namespace

UserDefaults::UserDefaults(std::string domain, std::string homeDirectory) {
  while (homeDirectory.size() > 1 && homeDirectory.back() == '/') homeDirectory.pop_back();
  if (homeDirectory == "/") homeDirectory.clear();
  path_ = homeDirectory + "/Library/Preferences/" + domain + ".plist";
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  PlistPtr root = readDictionary(path_);
  plist_t value = plist_dict_get_item(root.get(), key.c_str());
  if (!value || plist_get_node_type(value) != PLIST_STRING) return std::nullopt;
  char* text = nullptr;
  plist_get_string_val(value, &text);
  if (!text) return std::nullopt;
  std::string result(text);
  free(text);
  return result;
}

bool UserDefaults::setString(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  PlistPtr root = readDictionary(path_);
  plist_dict_set_item(root.get(), key.c_str(), plist_new_string(value.c_str()));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  if (!xml) return false;
  std::unique_ptr<char, void (*)(char*)> owned(xml, &plist_to_xml_free);
  const std::string_view bytes(xml, length);
  // Never a file that the next read would refuse (a long text grows in XML, "&" fivefold): the
  // old file stays, and with it the values it holds.
  if (bytes.size() > kMaxDefaultsBytes || !propertyListBytesWithinLimits(bytes)) return false;
  if (createDirectories(parentDirectory(path_), 0700) != 0) return false;
  return replaceFileAtomically(path_, bytes, 0600) == 0;
}

std::string standardUserDefaultsDomain() {
  std::string domain;
  if (auto info = readBundleInfoDictionary(mainBundlePath())) {
    auto it = info->find("CFBundleIdentifier");
    if (it != info->end() && it->second.asString() && !it->second.asString()->empty()) {
      domain = *it->second.asString();
    }
  }
  if (domain.empty()) {
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string exe = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "program";
    domain = exe.substr(exe.find_last_of('/') + 1);
  }
  return domain;
}

std::shared_ptr<UserDefaults> standardUserDefaults() {
  return std::make_shared<UserDefaults>(standardUserDefaultsDomain(),
                                        homeDirectoryForCurrentUser());
}

}  // namespace vumo::platform
