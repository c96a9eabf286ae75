// Gives a replacement file the owner, group, permission bits and extended ACL of the file it
// replaces, checks that both carry exactly those settings afterwards, and flushes it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "io_error.h"

namespace vumo_file_access_permissions {

struct PrepareReplacementTask {
  std::string originalPath;
  std::string replacementPath;
  std::optional<std::string> code;     // "ENOENT" or "EACCES" when the work step failed so
  std::optional<std::string> failure;  // the rejection message; empty on success
};

// Between applying and verifying; tests use it to change a file meanwhile.
using BeforeVerifyHook = std::function<void()>;

std::optional<IoError> apply_replacement_permissions(const PrepareReplacementTask& task,
                                                     const BeforeVerifyHook& beforeVerify = {});

// The work step: runs apply_replacement_permissions and records the outcome in the task.
void run_prepare_replacement(PrepareReplacementTask& task);

inline constexpr char kFailurePrefix[] = "cannot preserve file access permissions: ";

}  // namespace vumo_file_access_permissions
