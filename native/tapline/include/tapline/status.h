// The runtime's tap status, shared by the supervisor (its only writer) and every binding and
// recording (readers on the JavaScript thread).
#pragma once

#include <atomic>
#include <cstdint>

namespace tapline {

enum class TapStatus : uint8_t { Running = 0, Silent = 1, Cooldown = 2 };

struct StatusCell {
  std::atomic<uint8_t> status_byte{static_cast<uint8_t>(TapStatus::Silent)};
};

// Atomically swaps the status byte; a change and a no-change are equally silent.
void set_status(StatusCell& cell, uint8_t value);

// "running" for 0, "cooldown" for 2, "silent" for anything else.
const char* status_name(uint8_t value);

}  // namespace tapline
