#include "vumo/installer/installation_process.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "vumo/installer/text_characters.h"
#include "vumo/platform/process_info.h"

namespace vumo::installer {

namespace {

constexpr int kInitialPidCapacity = 1024;

std::string standardized(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

// The facts of a live process that is not a zombie; nothing when gone.
std::optional<platform::ProcessFacts> readInstallerProcessInfo(int32_t pid) {
  platform::ProcessFacts facts;
  int error = platform::readProcessFacts(pid, facts);
  if (error == 0) {
    if (facts.zombie) return std::nullopt;
    return facts;
  }
  if (error == ESRCH) return std::nullopt;
  if (platform::sendSignal(pid, 0) == ESRCH) return std::nullopt;
  throw Error(installationProcessError("proc_pidinfo pid=" + std::to_string(pid) +
                                       " errno=" + std::to_string(error)));
}

std::string tabrelayExecutable(const std::string& userHome) {
  std::string home = userHome;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return resolvedPath(home + "/" + kTabrelayExecutableRelativePath);
}

}  // namespace

std::string InstallerProcess::description() const {
  return "pid=" + std::to_string(pid) + " uid=" + std::to_string(uid) +
         " start=" + std::to_string(startSeconds) + "." + std::to_string(startMicroseconds) +
         " path=" + executablePath;
}

size_t InstallerProcessHash::operator()(const InstallerProcess& p) const {
  size_t h = std::hash<int32_t>()(p.pid);
  auto combine = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  combine(std::hash<std::string>()(p.executablePath));
  combine(std::hash<uint32_t>()(p.uid));
  combine(std::hash<uint64_t>()(p.startSeconds));
  combine(std::hash<uint64_t>()(p.startMicroseconds));
  return h;
}

std::string resolvedPath(const std::string& path) {
  if (path.empty()) return path;
  std::string absolute = path[0] == '/' ? path : [&] {
    char cwd[PATH_MAX];
    return std::string(getcwd(cwd, sizeof cwd) ? cwd : "/") + "/" + path;
  }();
  // Resolve the longest existing prefix; the part that does not exist is kept as written.
  std::string head = absolute, tail;
  while (true) {
    char resolved[PATH_MAX];
    if (::realpath(head.c_str(), resolved)) {
      return standardized(std::string(resolved) + tail);
    }
    if (head == "/") return standardized(absolute);
    auto slash = head.rfind('/');
    tail = head.substr(slash) + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

ErrorRef installationProcessError(const std::string& reason,
                                  const std::vector<InstallerProcess>& processes) {
  std::string blocking;
  for (size_t i = 0; i < processes.size(); ++i) {
    if (i > 0) blocking += "; ";
    blocking += processes[i].description();
  }
  UserInfo info;
  info["process_cleanup_error"] = reason;
  info["blocking_processes"] = blocking;
  return makeInstallerError(InstallerErrorCode::backgroundProcessesRunning, std::move(info));
}

bool isExecutablePath(const std::string& path, const std::string& bundle) {
  const std::string b = resolvedPath(bundle);
  const std::string p = resolvedPath(path);
  if (p == b) return true;
  const std::string prefix = b == "/" ? b : b + "/";
  return p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0;
}

bool isInstallationExecutable(const std::string& path, const std::string& targetApp,
                              const std::string& userHome) {
  if (isExecutablePath(path, targetApp)) return true;
  return path == tabrelayExecutable(userHome);
}

bool isInstallationProcess(const InstallerProcess& process, const std::string& targetApp,
                           const std::string& userHome) {
  return isInstallationExecutable(process.executablePath, targetApp, userHome);
}

std::optional<std::string> installationExecutablePath(int32_t pid,
                                                      const ExecutablePathLookups& lookups) {
  std::string path;
  if (lookups.path(pid, path) > 0) return path;
  int lookupError = errno;
  std::vector<uint8_t> area;
  if (lookups.argumentArea(pid, area) != 0 || area.size() <= 4) {
    errno = lookupError;
    return std::nullopt;
  }
  auto begin = area.begin() + 4;
  auto end = std::find(begin, area.end(), uint8_t{0});
  std::string text(begin, end);
  errno = lookupError;
  if (!isUtf8(text) || text.empty() || text[0] != '/') return std::nullopt;
  return text;
}

std::optional<InstallerProcess> readInstallationProcess(int32_t pid) {
  std::optional<platform::ProcessFacts> first = readInstallerProcessInfo(pid);
  if (!first) return std::nullopt;
  std::optional<std::string> raw = installationExecutablePath(pid);
  const int pathError = errno;
  std::optional<platform::ProcessFacts> second = readInstallerProcessInfo(pid);
  if (!second) return std::nullopt;
  if (first->startSeconds != second->startSeconds ||
      first->startMicroseconds != second->startMicroseconds || first->uid != second->uid) {
    throw Error(installationProcessError("process identity changed while reading pid=" +
                                         std::to_string(pid)));
  }
  if (!raw) {
    throw Error(installationProcessError("executable path unavailable pid=" + std::to_string(pid) +
                                         " errno=" + std::to_string(pathError)));
  }
  return InstallerProcess{pid, resolvedPath(*raw), second->uid, second->startSeconds,
                          second->startMicroseconds};
}

std::vector<InstallerProcess> scanInstallationProcesses(const std::string& targetApp,
                                                        const std::string& userHome) {
  std::vector<int32_t> pids;
  for (int capacity = kInitialPidCapacity;; capacity *= 2) {
    std::vector<int32_t> list(static_cast<size_t>(capacity), 0);
    int n = platform::listAllPids(list.data(), capacity * 4);
    if (n <= 0) {
      throw Error(installationProcessError("proc_listallpids errno=" + std::to_string(errno)));
    }
    if (n >= capacity) continue;
    list.resize(static_cast<size_t>(n));
    pids = std::move(list);
    break;
  }

  std::set<int32_t> userPids;
  for (int capacity = kInitialPidCapacity;; capacity *= 2) {
    std::vector<int32_t> list(static_cast<size_t>(capacity), 0);
    const uid_t uid = ::getuid();
    int bytes = platform::listUserPids(uid, list.data(), capacity * 4);
    if (bytes <= 0) {
      throw Error(installationProcessError("proc_listpids uid=" + std::to_string(::getuid()) +
                                           " errno=" + std::to_string(errno)));
    }
    int count = bytes / 4;
    if (count >= capacity) continue;
    userPids.insert(list.begin(), list.begin() + count);
    break;
  }

  std::vector<InstallerProcess> result;
  for (int32_t pid : pids) {
    if (pid <= 0) continue;
    std::optional<std::string> raw = installationExecutablePath(pid);
    if (raw) {
      const std::string resolved = resolvedPath(*raw);
      if (!isInstallationExecutable(resolved, targetApp, userHome)) continue;
      std::optional<InstallerProcess> process = readInstallationProcess(pid);
      if (!process) continue;
      if (process->executablePath != resolved) {
        throw Error(installationProcessError("executable changed during scan", {*process}));
      }
      result.push_back(std::move(*process));
      continue;
    }
    const int lookupError = errno;
    // A process of another user whose path cannot be read is not ours to judge.
    if (!userPids.count(pid)) continue;
    if (readInstallerProcessInfo(pid)) {
      throw Error(installationProcessError("proc_pidpath pid=" + std::to_string(pid) +
                                           " errno=" + std::to_string(lookupError)));
    }
  }
  std::sort(result.begin(), result.end(),
            [](const InstallerProcess& a, const InstallerProcess& b) { return a.pid < b.pid; });
  return result;
}

}  // namespace vumo::installer
