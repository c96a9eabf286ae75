/*
 * Answers two path questions with POSIX calls: whether the path is itself a symbolic link, checked
 * with lstat without following it, and its absolute form with every link resolved.
 */
#include "vumo/platform/symbolic_links.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

namespace vumo::platform {

bool isSymbolicLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<std::string> resolvingSymbolicLinks(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so free releases it when the
  // pointer goes out of scope.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  // Any realpath failure, such as a missing path, gives nullopt rather than a partial path.
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace vumo::platform
