#include "file_type.h"

#include "darwin_error.h"
#include "vumo/platform/uniform_type.h"

namespace vumo::darwin {

bool conformsTo(const std::string& path, const std::string& typeIdentifier) {
  namespace p = vumo::platform;
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    throw DarwinError("fileType.conformsTo requires an absolute path without NUL bytes",
                      "InvalidArg");
  }
  if (auto error = p::checkItemReachable(path)) {
    throw DarwinError("fileType.conformsTo cannot access item: " + error->localizedDescription);
  }
  p::ContentTypeResult content = p::itemContentType(path);
  if (content.error) {
    throw DarwinError("fileType.conformsTo cannot query content type: " +
                      content.error->localizedDescription);
  }
  if (!content.identifier) return false;
  if (!p::typeExists(typeIdentifier)) return false;
  return p::typeConformsTo(*content.identifier, typeIdentifier);
}

}  // namespace vumo::darwin
