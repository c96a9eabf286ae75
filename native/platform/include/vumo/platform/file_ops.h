// File operations in the form the share extension reports them: a failure carries the errno
// value or error code and a description for logs. Built on file_io.h and file_manager.h.
#pragma once

#include <optional>
#include <string>

#include "vumo/platform/error_record.h"

namespace vumo::platform {

struct FileError {
  int code = 0;
  std::string localizedDescription;
};

// "The operation couldn’t be completed. <reason>" for an errno value.
FileError fileErrorFromErrno(int code);
// A file manager error (file_manager.h), or none.
std::optional<FileError> fileErrorFrom(const ErrorRef& error);

// Creates `path` and any missing parents (0755); an existing directory is success.
std::optional<FileError> createDirectories(const std::string& path);

// Makes `path` a folder of the user's own that no one else can enter, where others could have
// planted something first (a shared temporary directory): creates it with mode 0700, or takes
// an existing folder only when it is not a symbolic link, belongs to the user and no one else
// can write to it (one left with wider read access is narrowed to 0700). Anything else is
// refused: ENOTDIR for a symbolic link or anything else that is not a folder, EPERM for a
// folder of another user or one that others can write to.
std::optional<FileError> createPrivateDirectory(const std::string& path);

// Whether anything (a dangling symbolic link included) is at `path`.
bool itemExists(const std::string& path);

}  // namespace vumo::platform
