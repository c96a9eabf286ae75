// Runs a piece of a test in a child process that may not grow much and may not run long, for code
// that must neither block nor allocate without bound: when it does, the child is stopped (an
// allocation fails, or the alarm fires) and the test fails, instead of hanging or exhausting the
// machine.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace vumo::testing {

// The address sanitizer holds freed memory back before it reuses it, so a peak measured under it
// says little of what the code keeps.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPeakGrowthTells = false;
#elif defined(__has_feature)
inline constexpr bool kPeakGrowthTells = !__has_feature(address_sanitizer);
#else
inline constexpr bool kPeakGrowthTells = true;
#endif

// A figure of this process's /proc/self/status in kB ("VmSize:", "VmRSS:", "VmHWM:"), or 0.
inline size_t statusKilobytes(const char* field) {
  size_t kilobytes = 0;
  if (FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status)) {
      if (std::strncmp(line, field, length) == 0)
        kilobytes = std::strtoul(line + length, nullptr, 10);
    }
    std::fclose(status);
  }
  return kilobytes;
}

// The wait status of a child that ran `body` with at most `extraBytes` of address space beyond
// what it started with and at most `seconds` of time; it exits 0 when `body` answered true, 1
// when it answered false and 2 when it threw. With `peakGrowth`, how far the child's peak
// resident memory rose above where it stood before `body` is stored there (in bytes; 0 when the
// child did not get to say).
inline int runBounded(const std::function<bool()>& body, size_t extraBytes = size_t{256} << 20,
                      unsigned seconds = 60, size_t* peakGrowth = nullptr) {
  int report[2] = {-1, -1};
  if (peakGrowth) {
    *peakGrowth = 0;
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  }
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The bound is on what the body allocates. Each thread that allocates first would otherwise
    // reserve an arena of its own (64 MiB of address space) whenever the limit still leaves room
    // for one, so that which thread allocated first, not what was allocated, would decide.
    ::mallopt(M_ARENA_MAX, 1);
    const size_t size = statusKilobytes("VmSize:") * 1024;
    rlimit limit{size + extraBytes, size + extraBytes};
    ::setrlimit(RLIMIT_AS, &limit);
    ::alarm(seconds);
    size_t before = 0;
    if (peakGrowth) {
      std::FILE* clear = std::fopen("/proc/self/clear_refs", "w");
      if (clear) {
        std::fputs("5", clear);  // the peak starts from here
        std::fclose(clear);
      }
      before = statusKilobytes("VmRSS:");
    }
    // Whatever the body throws ends the child here, never the rest of the test run in it.
    bool answered = false;
    try {
      answered = body();
    } catch (...) {
      ::_exit(2);
    }
    if (peakGrowth) {
      const size_t peak = statusKilobytes("VmHWM:");
      const size_t growth = (peak > before ? peak - before : 0) * 1024;
      (void)!::write(report[1], &growth, sizeof growth);
    }
    ::_exit(answered ? 0 : 1);
  }
  int status = -1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  if (peakGrowth) {
    ::close(report[1]);
    if (pid <= 0 || ::read(report[0], peakGrowth, sizeof *peakGrowth) != sizeof *peakGrowth) {
      *peakGrowth = 0;
    }
    ::close(report[0]);
  }
  return status;
}

// How a child ended, for a test's failure message.
inline std::string describeExit(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace vumo::testing
