/*
 * Turns the disk-image tool's "info -plist" output into MountedImage values and picks the image
 * the installer runs from. mountedInstallerDmgURL runs the tool through the given runner, and
 * mountedImages drops any run that failed to launch or exited non-zero. parseMountedImages walks
 * root dictionary → "images" → each image's "image-path" and its "system-entities" mount points,
 * and selectInstallerDmg chooses among the result. Structure is checked strictly per array, while
 * single images or entities lacking a field are skipped.
 */
#include "vumo/installer/disk_image_listing.h"

#include "vumo/platform/bundle_info.h"
#include "vumo/platform/property_list.h"

namespace vumo::installer {
namespace {

using platform::PropertyListValue;

// Absent when the key is missing or not a string.
std::optional<std::string> stringItem(const PropertyListValue& dict, const char* key) {
  const PropertyListValue* item = dict.member(key);
  if (!item || item->kind != PropertyListValue::Kind::kString) return std::nullopt;
  return item->string;
}

// The array under `key` when it is an array holding only dictionaries.
std::optional<std::vector<const PropertyListValue*>> dictionaryArray(const PropertyListValue& dict,
                                                                     const char* key) {
  const PropertyListValue* item = dict.member(key);
  if (!item || item->kind != PropertyListValue::Kind::kArray) return std::nullopt;
  std::vector<const PropertyListValue*> entries;
  for (const PropertyListValue& entry : item->array) {
    // One non-dictionary entry rejects the whole array. For example, "images" = [dict, "x"] makes
    // parseMountedImages return empty.
    if (entry.kind != PropertyListValue::Kind::kDictionary) return std::nullopt;
    entries.push_back(&entry);
  }
  return entries;
}

}  // namespace

std::vector<MountedImage> parseMountedImages(std::string_view listing) {
  std::optional<PropertyListValue> root = platform::readPropertyList(listing);
  if (!root || root->kind != PropertyListValue::Kind::kDictionary) return {};
  auto images = dictionaryArray(*root, "images");
  if (!images) return {};
  std::vector<MountedImage> result;
  for (const PropertyListValue* image : *images) {
    auto imagePath = stringItem(*image, "image-path");
    // An image without a string path is skipped; the others are kept.
    if (!imagePath) continue;
    MountedImage mounted{*imagePath, {}};
    auto entities = dictionaryArray(*image, "system-entities");
    // A missing or malformed entity array leaves the image with no mount points instead of
    // dropping it.
    for (const PropertyListValue* entity : entities.value_or(decltype(entities)::value_type{})) {
      if (auto mountPoint = stringItem(*entity, "mount-point")) {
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
