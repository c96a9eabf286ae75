// Runs one file-manager operation on the paths it is given and prints what came of it, so that
// tests can run the operation in a process of its own (one whose system calls they make fail):
//   copy <source> <destination> [leave-out]   "copied", or "failed <code> <path> <call>"
//   walk <root>                               "skipped <path> <errno>" lines, then
//                                             "walked <result> <items>"
//   list <folder>                             "listed <entries>" or "unlisted"
#include <cstdio>
#include <string>

#include "vumo/platform/file_manager.h"

using namespace vumo::platform;

int main(int argc, char** argv) {
  const std::string command = argc > 2 ? argv[1] : "";
  if (command == "copy" && argc >= 4) {
    const bool leaveOut = argc > 4 && std::string(argv[4]) == "leave-out";
    ErrorRef error = copyItem(argv[2], argv[3], SpecialItems::LeaveOut,
                              leaveOut ? OutwardLinks::LeaveOut : OutwardLinks::Keep);
    if (!error) {
      std::printf("copied\n");
      return 0;
    }
    const std::string* path = error->stringValue(kFilePathErrorKey);
    const std::string* call = error->stringValue(kFailedCallErrorKey);
    std::printf("failed %lld %s %s\n", static_cast<long long>(error->code),
                path ? path->c_str() : "-", call ? call->c_str() : "-");
    return 1;
  }
  if (command == "walk") {
    size_t items = 0;
    const int result = visitTree(
        argv[2], [&](const TreeItem&) { ++items; },
        [](const TreeItem& folder, int error) {
          std::printf("skipped %s %d\n", folder.path().c_str(), error);
        });
    std::printf("walked %d %zu\n", result, items);
    return 0;
  }
  if (command == "list") {
    auto entries = contentsOfDirectory(argv[2]);
    if (entries) {
      std::printf("listed %zu\n", entries->size());
    } else {
      std::printf("unlisted\n");
    }
    return 0;
  }
  std::fprintf(stderr, "usage: file_manager_probe copy|walk|list ...\n");
  return 2;
}
