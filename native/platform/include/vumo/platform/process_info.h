// Process information in the shape of the system's process-information calls: pid lists that
// fill a caller's buffer, a process's facts (user, start time, status), its executable path, its
// argument area, its descriptors and the details of a socket descriptor. Kernel threads are not
// processes here: they run no executable of their own and are left out of every list.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vumo::platform {

// Fills `buffer` (capacity `bufferBytes` / 4 pids) with the pids of all processes; the number of
// pids filled, the whole capacity when there are more, or 0 or less with errno set (a process
// table that cannot be read to its end gives no list).
int listAllPids(int32_t* buffer, int bufferBytes);
// The same for the processes of one user (effective user id); the number of BYTES filled. A
// process whose owner cannot be read is listed too: it is not known to be another user's.
int listUserPids(uint32_t uid, int32_t* buffer, int bufferBytes);

// How much of the executed file's name the system records as a process's command name.
inline constexpr size_t kCommandNameBytes = 15;

struct ProcessFacts {
  uint32_t uid = 0;  // effective user id
  uint64_t startSeconds = 0;
  uint64_t startMicroseconds = 0;
  bool zombie = false;  // exited, not yet reaped
  // The name of the file the process executed, as recorded when it started it (its first
  // kCommandNameBytes bytes); the process itself may have renamed it since.
  std::string commandName;
};

// 0 with `out` filled, or an errno value (ESRCH: no such process).
int readProcessFacts(int32_t pid, ProcessFacts& out);

// The executable's path (absolute); its length (> 0), or 0 with errno set.
int processExecutablePath(int32_t pid, std::string& out);

// The argument area: a 4-byte argument count, then the executable path and the arguments, each
// ending in NUL. 0 with `out` filled, or an errno value. The path is empty where the system
// keeps no record of the executed file apart from processExecutablePath's.
int processArgumentArea(int32_t pid, std::vector<uint8_t>& out);

struct DescriptorInfo {
  int32_t fd = 0;
  uint32_t type = 0;
};
inline constexpr uint32_t kDescriptorTypeSocket = 2;

// Fills `buffer` (capacity `bufferBytes` / 8 records) with the process's descriptors; the number
// of bytes filled (the whole capacity when there are more), or -1 with errno set.
int listProcessDescriptors(int32_t pid, DescriptorInfo* buffer, int bufferBytes);

struct SocketDetails {
  bool tcp = false;
  bool listening = false;
  bool ipv4 = false;
  uint16_t localPort = 0;       // host byte order
  uint32_t localAddressV4 = 0;  // network byte order
};

// Details of a socket descriptor of the process; false when they cannot be read.
bool readSocketDetails(int32_t pid, int32_t fd, SocketDetails& out);

// kill(pid, signal): 0 or an errno value.
int sendSignal(int32_t pid, int signal);

}  // namespace vumo::platform
