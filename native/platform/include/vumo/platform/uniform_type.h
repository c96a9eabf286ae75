// Uniform type identifiers: the content type of an item on disk, lookup of a type by identifier
// and conformance, over a table of the common system types.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vumo::platform {

// A failure of the file system as the system describes it to users.
struct ItemError {
  int code = 0;  // Cocoa error code
  std::string localizedDescription;
};

// checkResourceIsReachableAndReturnError: none when the item can be reached.
std::optional<ItemError> checkItemReachable(const std::string& path);

struct ContentTypeResult {
  std::optional<ItemError> error;
  std::optional<std::string> identifier;  // none: the item has no content type
};
// The item's content type (a folder, an application bundle, a file by its extension).
ContentTypeResult itemContentType(const std::string& path);

// Whether the system knows a type of that identifier.
bool typeExists(const std::string& identifier);
// Whether `type` conforms to `to` (every type conforms to itself).
bool typeConformsTo(const std::string& type, const std::string& to);

// A declared type and its preferred filename extension.
struct UniformType {
  std::string identifier;
  std::optional<std::string> preferredFilenameExtension;
};

// The type declared under `identifier`, or nothing when no such type exists.
std::optional<UniformType> uniformTypeWithIdentifier(std::string_view identifier);
// Whether `type` is `parent` or descends from it.
bool uniformTypeConforms(const UniformType& type, std::string_view parent);

inline constexpr std::string_view kUTTypeData = "public.data";
inline constexpr std::string_view kUTTypeText = "public.text";
inline constexpr std::string_view kUTTypeURL = "public.url";

namespace sim {
// Makes every content-type query fail with `error` (none: answer normally).
void failContentTypeQueries(std::optional<ItemError> error);
}  // namespace sim

}  // namespace vumo::platform
