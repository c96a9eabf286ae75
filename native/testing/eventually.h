// Waiting in tests for what another thread or process brings about. The limit is far above
// what the condition needs on an idle machine, since tests run in parallel on loaded machines;
// a condition that holds ends the wait at once, so the limit only bounds a failing test.
#pragma once

#include <chrono>
#include <thread>

namespace vumo::testing {

inline constexpr std::chrono::seconds kPatience{60};

// True as soon as `condition()` holds; false when it still does not after `limit`.
template <class Condition>
bool eventually(Condition condition, std::chrono::steady_clock::duration limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace vumo::testing
