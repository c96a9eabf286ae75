// The host's windows as it hands them over: a Buffer whose first 8 bytes hold the pointer to
// one of its views, in the machine's byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace vumo::darwin {

// The view pointer; none for fewer than 8 bytes or a zero pointer ("bad handle").
std::optional<uintptr_t> readNativeWindowHandle(const uint8_t* data, size_t size);
// The same, throwing "bad handle".
uintptr_t requireNativeWindowHandle(const uint8_t* data, size_t size);

// Runs `work` on the main thread (inline there, otherwise through a synchronous hop) and
// throws its error on the calling thread.
void runOnMainThread(const std::function<void()>& work);

}  // namespace vumo::darwin
