#include "vumo/installer/disk_image_listing.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

#include "vumo/platform/bundle_info.h"

namespace vumo::installer {
namespace {

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};

std::optional<std::string> stringItem(plist_t dict, const char* key) {
  plist_t item = plist_dict_get_item(dict, key);
  if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  char* text = nullptr;
  plist_get_string_val(item, &text);
  if (!text) return std::nullopt;
  std::string value(text);
  free(text);
  return value;
}

// The array under `key` when it is an array holding only dictionaries.
std::optional<std::vector<plist_t>> dictionaryArray(plist_t dict, const char* key) {
  plist_t item = plist_dict_get_item(dict, key);
  if (!item || plist_get_node_type(item) != PLIST_ARRAY) return std::nullopt;
  std::vector<plist_t> entries;
  uint32_t count = plist_array_get_size(item);
  for (uint32_t i = 0; i < count; ++i) {
    plist_t entry = plist_array_get_item(item, i);
    if (!entry || plist_get_node_type(entry) != PLIST_DICT) return std::nullopt;
    entries.push_back(entry);
  }
  return entries;
}

}  // namespace

std::vector<MountedImage> parseMountedImages(std::string_view listing) {
  if (listing.empty()) return {};
  plist_t raw = nullptr;
  plist_from_memory(listing.data(), static_cast<uint32_t>(listing.size()), &raw);
  std::unique_ptr<void, PlistFree> root(raw);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return {};
  auto images = dictionaryArray(root.get(), "images");
  if (!images) return {};
  std::vector<MountedImage> result;
  for (plist_t image : *images) {
    auto imagePath = stringItem(image, "image-path");
    if (!imagePath) continue;
    MountedImage mounted{*imagePath, {}};
    for (plist_t entity :
         dictionaryArray(image, "system-entities").value_or(std::vector<plist_t>{})) {
      if (auto mountPoint = stringItem(entity, "mount-point")) {
        mounted.mountPoints.push_back(*mountPoint);
      }
    }
    result.push_back(std::move(mounted));
  }
  return result;
}

std::vector<MountedImage> mountedImages(const DiskImageToolRunner& run) {
  platform::DiskImageToolRun tool = run({"info", "-plist"});
  if (!tool.launched || tool.exitStatus != 0) return {};
  return parseMountedImages(tool.standardOutput);
}

std::optional<std::string> mountedInstallerDmgURL(const std::string& payloadVersion,
                                                  const std::string& installerPath,
                                                  const DiskImageToolRunner& run) {
  return selectInstallerDmg(mountedImages(run), installerPath, payloadVersion);
}

std::optional<std::string> mountedInstallerDmgURL(const std::string& payloadVersion) {
  return mountedInstallerDmgURL(payloadVersion, platform::mainBundlePath());
}

}  // namespace vumo::installer
