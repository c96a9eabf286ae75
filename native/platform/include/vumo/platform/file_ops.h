// The file operations the programs stage their output with: directory creation, existence,
// copying an item and atomic writes. Failures carry the errno value and a description for logs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vumo/platform/error_record.h"

namespace vumo::platform {

struct FileError {
  int code = 0;                      // errno value
  std::string localizedDescription;  // "The operation couldn’t be completed. <reason>"
};

// Creates `path` and any missing parents (0755); an existing directory is success.
std::optional<FileError> createDirectories(const std::string& path);

// Whether anything (a dangling symbolic link included) is at `path`.
bool itemExists(const std::string& path);

// A file manager error (see file_manager.h) in the form these operations report.
std::optional<FileError> fileErrorFrom(const ErrorRef& error);


// Reads a whole regular file.
std::optional<FileError> readFile(const std::string& path, std::string& out);

// The description of an errno value, in the form FileError uses.
std::string fileErrorDescription(int code);

}  // namespace vumo::platform
