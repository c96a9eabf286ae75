// A fresh directory for one test, removed with everything in it when the test ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace vumo::testing {

// Copying is refused so that only one object ever removes the directory.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vumo-test") {
    // mkdtemp rewrites the six X characters in place with a unique suffix and creates the
    // directory under the system temporary folder.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::filesystem::filesystem_error("mkdtemp",
                                              std::error_code(errno, std::generic_category()));
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    // Errors go into ec, so the destructor never throws; whatever cannot be removed stays.
    std::filesystem::remove_all(path_, ec);
  }

  const std::string& path() const { return path_; }
  // Joins with a plain slash; `relative` is not checked.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

}  // namespace vumo::testing
