// A folder tree far deeper than any recursive walk survives, for tests of code that copies,
// moves or removes trees from outside.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Longer than any path a call accepts: a chain of names of the longest length a file system
// takes, as far below a folder as a real tree could lie.
inline constexpr size_t kLongestName = 255;

// Makes a chain of `levels` nested folders under the folder `root` (which must exist), each
// named with `nameLength` bytes, with the file "bottom.txt" holding `content` in the deepest one.
// Made by descriptor, one level after another: a few levels down its paths are longer than a
// path call accepts. An open descriptor of the deepest folder (the caller closes it), or -1.
inline int makeDeepChain(const std::string& root, int levels, size_t nameLength,
                         const std::string& content) {
  const std::string name(nameLength, 'n');
  int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < levels && folder >= 0; ++i) {
    ::mkdirat(folder, name.c_str(), 0755);
    const int next = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    folder = next;
  }
  if (folder < 0) return -1;
  const int file = ::openat(folder, "bottom.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool written = file >= 0 && ::write(file, content.data(), content.size()) ==
                                        static_cast<ssize_t>(content.size());
  if (file >= 0) ::close(file);
  if (!written) {
    ::close(folder);
    return -1;
  }
  return folder;
}

}  // namespace vumo::testing
