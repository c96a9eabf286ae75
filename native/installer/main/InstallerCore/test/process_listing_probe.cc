// Reads the process table once and prints what came of it, so that a test can run it under a
// tracer that makes the reads fail:
//   scan <bundle> <home>: "found <count>" or "error <process_cleanup_error>"
//   user: "listed" (with the probe's own pid among the user's) or "failed errno=<errno>"
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "vumo/installer/installation_process.h"
#include "vumo/platform/process_info.h"

int main(int argc, char** argv) {
  using namespace vumo;
  if (argc == 4 && std::strcmp(argv[1], "scan") == 0) {
    try {
      std::printf("found %zu\n", installer::scanInstallationProcesses(argv[2], argv[3]).size());
    } catch (const installer::Error& error) {
      std::printf("error %s\n", error.record()->stringValue("process_cleanup_error")->c_str());
    }
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "user") == 0) {
    std::vector<int32_t> pids(1 << 16);
    const int bytes = platform::listUserPids(static_cast<uint32_t>(::geteuid()), pids.data(),
                                             static_cast<int>(pids.size() * 4));
    if (bytes <= 0) {
      std::printf("failed errno=%d\n", errno);
    } else {
      pids.resize(static_cast<size_t>(bytes) / 4);
      const bool self = std::find(pids.begin(), pids.end(), ::getpid()) != pids.end();
      std::printf("%s\n", self ? "listed" : "listed without itself");
    }
    return 0;
  }
  return 2;
}
