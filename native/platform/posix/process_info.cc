// Process information from /proc: stat (status, flags, start time), status (user ids), exe,
// cmdline, fd and the process's own net/tcp tables.
#include "vumo/platform/process_info.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include "vumo/platform/file_io.h"
#include "vumo/platform/unique_fd.h"

namespace vumo::platform {

namespace {

constexpr unsigned long kKernelThreadFlag = 0x00200000;  // PF_KTHREAD
constexpr unsigned long kExitingFlag = 0x00000004;       // PF_EXITING

std::string procPath(int32_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// Limits no kernel file reaches: a stat or status line set, the argument area (the kernel caps
// it at 6 MiB) and a net/tcp table of some hundred thousand sockets.
constexpr size_t kMaxProcFileBytes = size_t{1} << 20;
constexpr size_t kMaxArgumentBytes = size_t{8} << 20;
constexpr size_t kMaxTcpTableBytes = size_t{32} << 20;

// Reads a whole /proc file; ESRCH when the process is gone.
int readProcFile(const std::string& path, std::string& out, size_t maxBytes = kMaxProcFileBytes) {
  int error = readFile(path, out, maxBytes, FinalLink::Refuse);
  return error == ENOENT ? ESRCH : error;
}

struct StatFields {
  std::string commandName;
  char state = '?';
  unsigned long flags = 0;
  unsigned long long startTicks = 0;
};

int readStat(int32_t pid, StatFields& out) {
  std::string text;
  if (int error = readProcFile(procPath(pid, "stat"), text)) return error;
  // "<pid> (<command name>) <state> ...": the name may hold blanks and parentheses; the fields
  // follow the last ")".
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return ESRCH;
  out.commandName = text.substr(open + 1, close - open - 1);
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // Fields after the name: 3 state, ..., 9 flags, ..., 22 starttime.
  for (int index = 3; fields >> field; ++index) {
    if (index == 3) out.state = field.empty() ? '?' : field[0];
    if (index == 9) out.flags = std::stoul(field);
    if (index == 22) {
      out.startTicks = std::stoull(field);
      return 0;
    }
  }
  return ESRCH;
}

uint64_t bootTimeSeconds() {
  static uint64_t bootTime = [] {
    std::string text;
    readProcFile("/proc/stat", text);
    std::istringstream in(text);
    std::string key;
    uint64_t value = 0;
    while (in >> key) {
      if (key == "btime") {
        in >> value;
        break;
      }
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return value;
  }();
  return bootTime;
}

bool isKernelThread(int32_t pid) {
  StatFields stat;
  return readStat(pid, stat) == 0 && (stat.flags & kKernelThreadFlag) != 0;
}

int effectiveUid(int32_t pid, uint32_t& uid) {
  std::string text;
  if (int error = readProcFile(procPath(pid, "status"), text)) return error;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream ids(line.substr(4));
      uint32_t real = 0, effective = 0;
      if (ids >> real >> effective) {
        uid = effective;
        return 0;
      }
    }
  }
  return ESRCH;
}

// The next entry of a listing; null at its end, or null with `error` set when the rest cannot
// be read (taking that for the end would give a short list).
dirent* nextEntry(DIR* dir, int& error) {
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry || errno == 0) return entry;
    if (errno != EINTR) {
      error = errno;
      return nullptr;
    }
  }
}

// 0 with the pids of every process, or an errno value.
int allProcessPids(std::vector<int32_t>& pids) {
  UniqueDir dir(::opendir("/proc"));
  if (!dir) return errno;
  int error = 0;
  while (dirent* entry = nextEntry(dir.get(), error)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    if (isKernelThread(static_cast<int32_t>(pid))) continue;
    pids.push_back(static_cast<int32_t>(pid));
  }
  return error;
}

int fill(const std::vector<int32_t>& pids, int32_t* buffer, int bufferBytes) {
  const size_t capacity = bufferBytes > 0 ? static_cast<size_t>(bufferBytes) / 4 : 0;
  const size_t count = std::min(capacity, pids.size());
  std::copy_n(pids.begin(), count, buffer);
  return static_cast<int>(count);
}

}  // namespace

int listAllPids(int32_t* buffer, int bufferBytes) {
  std::vector<int32_t> pids;
  if (int error = allProcessPids(pids)) {
    errno = error;
    return 0;
  }
  if (pids.empty()) {
    errno = ESRCH;
    return 0;
  }
  return fill(pids, buffer, bufferBytes);
}

int listUserPids(uint32_t uid, int32_t* buffer, int bufferBytes) {
  std::vector<int32_t> all;
  if (int error = allProcessPids(all)) {
    errno = error;
    return 0;
  }
  std::vector<int32_t> pids;
  for (int32_t pid : all) {
    uint32_t owner = 0;
    const int error = effectiveUid(pid, owner);
    // A process whose owner cannot be read is not known to be another user's: it is listed,
    // and whoever looks at it closer finds it unreadable. One that has ended is not.
    if (error == ESRCH) continue;
    if (error != 0 || owner == uid) pids.push_back(pid);
  }
  if (pids.empty()) {
    errno = ESRCH;
    return 0;
  }
  return fill(pids, buffer, bufferBytes) * 4;
}

int readProcessFacts(int32_t pid, ProcessFacts& out) {
  if (pid <= 0) return ESRCH;
  StatFields stat;
  if (int error = readStat(pid, stat)) return error;
  ProcessFacts facts;
  if (int error = effectiveUid(pid, facts.uid)) return error;
  // A process in its exit has already dropped its executable: it is as good as a zombie.
  facts.zombie = stat.state == 'Z' || stat.state == 'X' || stat.state == 'x' ||
                 (stat.flags & kExitingFlag) != 0;
  facts.commandName = std::move(stat.commandName);
  static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  const uint64_t ticks = stat.startTicks;
  const uint64_t tps = ticksPerSecond > 0 ? static_cast<uint64_t>(ticksPerSecond) : 100;
  facts.startSeconds = bootTimeSeconds() + ticks / tps;
  facts.startMicroseconds = (ticks % tps) * 1'000'000 / tps;
  out = facts;
  return 0;
}

int processExecutablePath(int32_t pid, std::string& out) {
  const std::string link = procPath(pid, "exe");
  std::string target(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0) return 0;  // errno from readlink
  target.resize(static_cast<size_t>(n));
  // The kernel shows a path; anything else is no executable path to go by.
  if (target[0] != '/') {
    errno = EINVAL;
    return 0;
  }
  // An executable unlinked while running is shown with this suffix; the path it had is wanted.
  static const std::string deleted = " (deleted)";
  struct stat st;
  if (target.size() > deleted.size() &&
      target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0 &&
      ::stat(link.c_str(), &st) == 0 && st.st_nlink == 0) {
    target.resize(target.size() - deleted.size());
  }
  out = target;
  return static_cast<int>(out.size());
}

int processArgumentArea(int32_t pid, std::vector<uint8_t>& out) {
  std::string args;
  if (int error = readProcFile(procPath(pid, "cmdline"), args, kMaxArgumentBytes)) return error;
  // Linux keeps no record of the executed file that can be read where exe cannot: its path is
  // left empty. The first argument is whatever the process's starter chose, never its stand-in.
  uint32_t count = static_cast<uint32_t>(std::count(args.begin(), args.end(), '\0'));
  out.assign(4, 0);
  std::memcpy(out.data(), &count, 4);
  out.push_back(0);
  out.insert(out.end(), args.begin(), args.end());
  if (args.empty()) out.clear();
  return 0;
}

int listProcessDescriptors(int32_t pid, DescriptorInfo* buffer, int bufferBytes) {
  UniqueDir dir(::opendir(procPath(pid, "fd").c_str()));
  if (!dir) {
    if (errno == ENOENT) errno = ESRCH;
    return -1;
  }
  std::vector<DescriptorInfo> records;
  int error = 0;
  while (dirent* entry = nextEntry(dir.get(), error)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || entry->d_name[0] == '\0') continue;
    DescriptorInfo info;
    info.fd = static_cast<int32_t>(fd);
    char target[256];
    ssize_t n =
        ::readlink((procPath(pid, "fd") + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n > 0) {
      target[n] = '\0';
      if (std::strncmp(target, "socket:[", 8) == 0)
        info.type = kDescriptorTypeSocket;
      else
        info.type = 1;
    }
    records.push_back(info);
  }
  if (error != 0) {
    errno = error;
    return -1;
  }
  std::sort(records.begin(), records.end(),
            [](const DescriptorInfo& a, const DescriptorInfo& b) { return a.fd < b.fd; });
  const size_t capacity = bufferBytes > 0 ? static_cast<size_t>(bufferBytes) / 8 : 0;
  const size_t count = std::min(capacity, records.size());
  std::copy_n(records.begin(), count, buffer);
  return static_cast<int>(count * 8);
}

namespace {

// One row of a net/tcp table whose inode matches.
bool findTcpRow(int32_t pid, const char* table, unsigned long inode, std::string& local,
                int& state) {
  std::string text;
  if (readProcFile(procPath(pid, table), text, kMaxTcpTableBytes) != 0) return false;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, localAddress, remoteAddress, stateHex, queues, timer, retransmits, uid,
        timeout;
    unsigned long rowInode = 0;
    if (!(row >> slot >> localAddress >> remoteAddress >> stateHex >> queues >> timer >>
          retransmits >> uid >> timeout >> rowInode)) {
      continue;
    }
    if (rowInode != inode) continue;
    local = localAddress;
    state = std::stoi(stateHex, nullptr, 16);
    return true;
  }
  return false;
}

}  // namespace

bool readSocketDetails(int32_t pid, int32_t fd, SocketDetails& out) {
  char target[256];
  ssize_t n = ::readlink((procPath(pid, "fd") + "/" + std::to_string(fd)).c_str(), target,
                         sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  unsigned long inode = 0;
  if (std::sscanf(target, "socket:[%lu]", &inode) != 1) return false;
  constexpr int kTcpListen = 10;  // TCP_LISTEN in the kernel's tables
  std::string local;
  int state = 0;
  SocketDetails details;
  if (findTcpRow(pid, "net/tcp", inode, local, state)) {
    // "0100007F:2766": the address as the kernel's 32-bit value in hex, the port in hex.
    auto colon = local.find(':');
    if (colon == std::string::npos) return false;
    uint32_t address = static_cast<uint32_t>(std::stoul(local.substr(0, colon), nullptr, 16));
    details.localAddressV4 = address;  // already in network byte order as stored in memory
    details.localPort = static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
    details.ipv4 = true;
  } else if (findTcpRow(pid, "net/tcp6", inode, local, state)) {
    auto colon = local.find(':');
    if (colon == std::string::npos || colon != 32) return false;
    details.localPort = static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
    // An IPv4-mapped address (::ffff:a.b.c.d) is an IPv4 endpoint.
    const std::string words = local.substr(0, 32);
    if (words.substr(0, 16) == "0000000000000000" && words.substr(16, 8) == "FFFF0000") {
      details.ipv4 = true;
      details.localAddressV4 = static_cast<uint32_t>(std::stoul(words.substr(24, 8), nullptr, 16));
    }
  } else {
    out = SocketDetails{};  // not a TCP socket
    return true;
  }
  details.tcp = true;
  details.listening = state == kTcpListen;
  out = details;
  return true;
}

int sendSignal(int32_t pid, int signal) { return ::kill(pid, signal) == 0 ? 0 : errno; }

}  // namespace vumo::platform
