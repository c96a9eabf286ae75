// A folder tree far deeper than any recursive walk survives, for tests of code that copies,
// moves or removes trees from outside.
#pragma once

#include <sys/stat.h>

#include <string>

#include "text_files.h"

namespace vumo::testing {

// One-letter folders keep a tree of a thousand levels within the longest path a call accepts.
inline constexpr int kDeepTreeLevels = 1000;

// Makes `levels` nested folders "d" under `root` (created as needed) with the file "bottom.txt"
// holding `content` in the deepest one, and returns that file's path relative to `root`.
inline std::string makeDeepTree(const std::string& root, const std::string& content,
                                int levels = kDeepTreeLevels) {
  std::filesystem::create_directories(root);
  std::string relative;
  for (int i = 0; i < levels; ++i) {
    relative += i == 0 ? "d" : "/d";
    ::mkdir((root + "/" + relative).c_str(), 0755);
  }
  relative += "/bottom.txt";
  writeText(root + "/" + relative, content);
  return relative;
}

}  // namespace vumo::testing
