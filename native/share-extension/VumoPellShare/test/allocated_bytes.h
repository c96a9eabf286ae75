// The bytes this test program has allocated with operator new so far, on every thread: what a
// test counts to tell work that grows with its input from work that grows with its square.
#pragma once

#include <cstddef>

namespace vumo::share::testing {

size_t allocatedBytes();

}  // namespace vumo::share::testing
