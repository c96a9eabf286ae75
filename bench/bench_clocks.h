// The clocks the benchmark programs read: wall time and the process's processor time, in ms.
#pragma once

#include <time.h>

#include <chrono>

namespace vumo::bench {

inline double processorMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

inline double wallMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace vumo::bench
