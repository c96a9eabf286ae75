// The heap a process has in use, for tests that check that work repeated keeps nothing.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <functional>

namespace vumo::testing {

// Bytes allocated and not yet freed, over every arena, blocks mapped on their own included.
inline size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// How far the heap grew, in bytes a call, over `calls` calls of `call` made after `warm` others.
// The allocator's per-thread caches count freed chunks as in use until they fill, over the first
// tens of calls: warm up first.
inline double heapGrowthPerCall(const std::function<void()>& call, int warm, int calls) {
  for (int i = 0; i < warm; ++i) call();
  const size_t before = heapInUse();
  for (int i = 0; i < calls; ++i) call();
  return (static_cast<double>(heapInUse()) - static_cast<double>(before)) / calls;
}

}  // namespace vumo::testing
