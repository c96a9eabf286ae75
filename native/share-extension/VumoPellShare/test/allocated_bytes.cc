// Replaces the program's operator new with one that counts what it hands out; the standard
// operator delete frees it, as every other form of new in the library comes through here.
#include "allocated_bytes.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<size_t> allocated{0};
}

void* operator new(std::size_t size) {
  allocated.fetch_add(size, std::memory_order_relaxed);
  for (;;) {
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

namespace vumo::share::testing {

size_t allocatedBytes() { return allocated.load(std::memory_order_relaxed); }

}  // namespace vumo::share::testing
