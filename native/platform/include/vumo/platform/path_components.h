// Components of slash-separated file paths, as the system's path strings take them apart:
// trailing slashes do not count, and an extension is what follows the last dot of the last
// component unless that dot leads it or ends it.
#pragma once

#include <string>
#include <string_view>

namespace vumo::platform {

// The last component: trailing slashes are ignored, "/" stays "/".
std::string lastPathComponent(std::string_view path);
// The same, as a view into `path`.
std::string_view lastPathComponentView(std::string_view path);

// The last component's extension, without its dot ("" when there is none).
std::string pathExtension(std::string_view path);
// The path without the last component's extension (and without trailing slashes).
std::string deletingPathExtension(std::string_view path);
// The path without its last component: "" for a single component, "/" for one under the root.
std::string deletingLastPathComponent(std::string_view path);
// The folder holding `path`: as deletingLastPathComponent, but "." for a single component.
std::string parentDirectory(std::string_view path);
// `directory` + "/" + `name`, never leaving `directory` through a leading slash of the name.
std::string appendingPathComponent(std::string_view directory, std::string_view name);

// A path or name from outside as the file system can take it: a NUL byte cannot stand in a
// name (a system call would end the path there, at another item), so it separates components
// as "/" does.
std::string nulBytesAsSeparators(std::string_view path);

}  // namespace vumo::platform
