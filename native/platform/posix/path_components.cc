/*
 * Slash-separated path strings are taken apart and joined without touching the filesystem.
 * Trailing slashes are trimmed before any component is taken. An extension is the text after the
 * last dot of the last component, where that dot is neither the name's first nor its last
 * character.
 */
#include "vumo/platform/path_components.h"

#include <algorithm>

namespace vumo::platform {
namespace {

// "a//" gives "a", "///" gives "/", and "" stays "".
std::string_view trimTrailingSlashes(std::string_view path) {
  size_t end = path.find_last_not_of('/');
  return path.substr(0, end == std::string_view::npos ? std::min<size_t>(path.size(), 1) : end + 1);
}

// Position of the dot that starts the extension of `name`, or npos.
size_t extensionDot(std::string_view name) {
  size_t dot = name.rfind('.');
  // ".profile" and "a." have no extension.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
    return std::string_view::npos;
  }
  return dot;
}

}  // namespace

std::string_view lastPathComponentView(std::string_view path) {
  path = trimTrailingSlashes(path);
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string lastPathComponent(std::string_view path) {
  return std::string(lastPathComponentView(path));
}

std::string pathExtension(std::string_view path) {
  std::string last = lastPathComponent(path);
  size_t dot = extensionDot(last);
  return dot == std::string_view::npos ? std::string() : last.substr(dot + 1);
}

// Trailing slashes are dropped from the result as well: "dir/a.txt/" gives "dir/a". A dot in a
// directory name is never taken, so "a.b/c" stays as it is.
std::string deletingPathExtension(std::string_view path) {
  std::string_view trimmed = trimTrailingSlashes(path);
  size_t slash = trimmed.rfind('/');
  size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = extensionDot(trimmed.substr(start));
  if (dot == std::string_view::npos) return std::string(trimmed);
  return std::string(trimmed.substr(0, start + dot));
}

// "/a" gives "/", "a" gives "", and "/" gives "/".
std::string deletingLastPathComponent(std::string_view path) {
  path = trimTrailingSlashes(path);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string parentDirectory(std::string_view path) {
  std::string parent = deletingLastPathComponent(path);
  return parent.empty() ? "." : parent;
}

// "a/" with "/b" gives "a/b". An empty directory gives "/b".
std::string appendingPathComponent(std::string_view directory, std::string_view name) {
  while (!directory.empty() && directory.back() == '/') directory.remove_suffix(1);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  std::string out(directory);
  out.push_back('/');
  out += name;
  return out;
}

std::string nulBytesAsSeparators(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\0') c = '/';
  }
  return out;
}

}  // namespace vumo::platform
