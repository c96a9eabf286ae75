// The user's per-program preferences ("user defaults"). A domain's preferences are a property
// list in the user's home: "Library/Preferences/<domain>.plist". Writes go through at once,
// atomically, keeping the domain's other keys.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vumo::platform {

class UserDefaults {
 public:
  UserDefaults(std::string domain, std::string homeDirectory);

  // The string stored under `key`; nothing when absent or not a string.
  std::optional<std::string> stringForKey(const std::string& key) const;
  // False when the preferences cannot be written, or would make a file that reading refuses
  // (over 1 MiB, or beyond the limits of property lists); the old file then stays as it was.
  bool setString(const std::string& key, const std::string& value);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  mutable std::mutex mutex_;
};

// The running program's domain: its bundle identifier, or its file name when the bundle has none.
std::string standardUserDefaultsDomain();
// The running program's defaults: its domain in the current user's home.
std::shared_ptr<UserDefaults> standardUserDefaults();

}  // namespace vumo::platform
