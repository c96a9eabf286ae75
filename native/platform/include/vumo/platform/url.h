// URLs as the system's URL class parses them: percent-encoded where the string holds characters
// a URL may not, percent-decoded paths, and file reference URLs that resolve to path URLs.
#pragma once

#include <optional>
#include <string>

namespace vumo::platform {

class Url {
 public:
  // Characters a URL may not hold are percent-encoded, as the system does since macOS 14 (the
  // simulated system's version decides; before 14 such strings are refused); none for an empty
  // string.
  static std::optional<Url> withString(const std::string& text);
  // The file URL of an absolute path, escaping what a path may not hold unescaped.
  static Url fileURLWithPath(const std::string& absolutePath);

  const std::string& absoluteString() const { return text_; }
  bool isFileURL() const;
  // The percent-decoded path without a trailing slash ("/" stays); none when it does not decode
  // to UTF-8.
  std::optional<std::string> path() const;
  // The path form of a file URL: itself, or what a file reference URL ("file:///.file/id=...")
  // points to; none for references that no longer resolve and for other schemes.
  std::optional<Url> filePathURL() const;

 private:
  std::string text_;
  std::string scheme_;
  std::string rawPath_;
};

namespace sim {
// Makes "file:///.file/id=<id>" resolve to the file URL of `path`.
void registerFileReference(const std::string& id, const std::string& path);
}  // namespace sim

}  // namespace vumo::platform
