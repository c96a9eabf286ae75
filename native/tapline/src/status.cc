/*
 * Writes a status byte atomically into a cell and names status values, with every unknown value
 * named silent.
 */
#include "tapline/status.h"

namespace tapline {

void set_status(StatusCell& cell, uint8_t value) { cell.status_byte.exchange(value); }

const char* status_name(uint8_t value) {
  switch (value) {
    case 0:
      return "running";
    case 2:
      return "cooldown";
    default:
      return "silent";
  }
}

}  // namespace tapline
