// Runs a piece of a test in a child process that may not grow much and may not run long, for code
// that must neither block nor allocate without bound: when it does, the child is stopped (an
// allocation fails, or the alarm fires) and the test fails, instead of hanging or exhausting the
// machine.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace vumo::testing {

// The wait status of a child that ran `body` with at most `extraBytes` of address space beyond
// what it started with and at most `seconds` of time; it exits 0 when `body` answered true, 1
// when it answered false and 2 when it threw.
inline int runBounded(const std::function<bool()>& body, size_t extraBytes = size_t{256} << 20,
                      unsigned seconds = 60) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    size_t size = 0;
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, status)) {
        unsigned long kilobytes = 0;
        if (std::sscanf(line, "VmSize: %lu kB", &kilobytes) == 1) size = kilobytes * 1024;
      }
      std::fclose(status);
    }
    rlimit limit{size + extraBytes, size + extraBytes};
    ::setrlimit(RLIMIT_AS, &limit);
    ::alarm(seconds);
    // Whatever the body throws ends the child here, never the rest of the test run in it.
    bool answered = false;
    try {
      answered = body();
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(answered ? 0 : 1);
  }
  int status = -1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return status;
}

// How a child ended, for a test's failure message.
inline std::string describeExit(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace vumo::testing
