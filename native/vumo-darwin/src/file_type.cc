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
  // The system's description names the item, as long as the path may be: it is put behind the
  // prefix in place rather than copied into a new text.
  auto failure = [](const char* prefix, std::string description) {
    return DarwinError(std::move(description.insert(0, prefix)));
  };
  if (auto error = p::checkItemReachable(path)) {
    throw failure("fileType.conformsTo cannot access item: ",
                  std::move(error->localizedDescription));
  }
  p::ContentTypeResult content = p::itemContentType(path);
  if (content.error) {
    throw failure("fileType.conformsTo cannot query content type: ",
                  std::move(content.error->localizedDescription));
  }
  if (!content.identifier) return false;
  if (!p::typeExists(typeIdentifier)) return false;
  return p::typeConformsTo(*content.identifier, typeIdentifier);
}

}  // namespace vumo::darwin
