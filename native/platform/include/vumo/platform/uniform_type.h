// Uniform type identifiers: the content type of an item on disk, lookup of a type by identifier
// and conformance, over a table of the common system types.
#pragma once

#include <optional>
#include <string>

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

namespace sim {
// Makes every content-type query fail with `error` (none: answer normally).
void failContentTypeQueries(std::optional<ItemError> error);
}  // namespace sim

}  // namespace vumo::platform
