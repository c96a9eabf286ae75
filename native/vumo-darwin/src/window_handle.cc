/*
 * Decodes the host's window-handle buffer into a view pointer and runs work synchronously on the
 * main thread. runOnMainThread catches any exception thrown inside the work and rethrows it on the
 * calling thread once the synchronous hop has returned, which lets callers keep ordinary try/catch
 * handling.
 */
#include "window_handle.h"

#include <cstring>
#include <exception>

#include "darwin_error.h"
#include "vumo/platform/dispatch.h"

namespace vumo::darwin {

std::optional<uintptr_t> readNativeWindowHandle(const uint8_t* data, size_t size) {
  if (data == nullptr || size < 8) return std::nullopt;
  uint64_t pointer = 0;
  // memcpy reads the first 8 bytes without any alignment requirement; bytes after the eighth are
  // ignored.
  std::memcpy(&pointer, data, sizeof pointer);
  if (pointer == 0) return std::nullopt;
  return static_cast<uintptr_t>(pointer);
}

uintptr_t requireNativeWindowHandle(const uint8_t* data, size_t size) {
  auto view = readNativeWindowHandle(data, size);
  if (!view) throw DarwinError("bad handle");
  return *view;
}

void runOnMainThread(const std::function<void()>& work) {
  // The exception is caught inside the block and carried out through this pointer, so it is
  // rethrown here rather than on the main queue.
  std::exception_ptr failure;
  bool ran = platform::MainQueue::runSync([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // Checked before `ran`, so an error from the work itself takes priority over the unavailability
  // error.
  if (failure) std::rethrow_exception(failure);
  // Only when the host's loop is gone or was never there: the work did not happen.
  if (!ran) throw DarwinError("main thread unavailable");
}

}  // namespace vumo::darwin
