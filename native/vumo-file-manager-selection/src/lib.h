// The Finder's foreground state and a selection request, as the addon hands them around.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vumo_file_manager_selection {

constexpr const char* kFinderBundleIdentifier = "com.apple.finder";

// What foregroundFileManager() hands the host: the Finder's pid at that moment, plus two
// values that only the host reads.
struct FileManagerForeground {
  int32_t pid = 0;
  uint32_t readDeadlineMs = 3000;
  bool needsKeylessPresent = true;
};

struct SelectionResult {
  std::vector<std::string> paths;     // POSIX paths, in pasteboard order
  std::optional<std::string> folder;  // the front Finder window's folder
  std::optional<std::string> diag;    // diagnostic tokens joined by spaces
};

}  // namespace vumo_file_manager_selection
