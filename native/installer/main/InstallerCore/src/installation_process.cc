#include "vumo/installer/installation_process.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "vumo/installer/text_characters.h"
#include "vumo/platform/file_manager.h"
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

// Two readings of a pid's facts around another read: a different start or user means the pid
// was given to another process meanwhile.
void checkSameProcess(int32_t pid, const platform::ProcessFacts& first,
                      const platform::ProcessFacts& second) {
  if (first.startSeconds != second.startSeconds ||
      first.startMicroseconds != second.startMicroseconds || first.uid != second.uid) {
    throw Error(installationProcessError("process identity changed while reading pid=" +
                                         std::to_string(pid)));
  }
}

std::string tabrelayExecutable(const std::string& userHome) {
  std::string home = userHome;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return resolvedPath(home + "/" + kTabrelayExecutableRelativePath);
}

std::string fileName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The names under which a program of the installation can be started: the file names of the
// executables in its bundles (and of the links there that lead to one) and the companion's.
// They are what the system still shows of a process whose executable it hides: the command
// name it recorded from the executed file's name, and the first argument its starter chose.
class InstallationExecutableNames {
 public:
  // False when a folder of a bundle could not be read whole: a name may be missing.
  bool gather(const std::vector<std::string>& bundles, const std::string& userHome) {
    add(kTabrelayExecutableRelativePath);
    add(tabrelayExecutable(userHome));
    for (const std::string& bundle : bundles) {
      bool whole = true;
      const int error = platform::visitTree(
          bundle,
          [&](const platform::TreeItem& item) {
            struct stat st;
            if (::fstatat(item.folder(), item.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
              if (errno != ENOENT) whole = false;
              return;
            }
            // A link is a name to start its target by; one whose target cannot be looked at is
            // counted as leading to a program.
            if (S_ISLNK(st.st_mode) && ::fstatat(item.folder(), item.name().c_str(), &st, 0) != 0) {
              add(item.name());
              return;
            }
            if (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) add(item.name());
          },
          [&](const platform::TreeItem&, int) { whole = false; });
      // A bundle that is not there (nothing installed yet) holds no program.
      if (!whole || (error != 0 && error != ENOENT && error != ENOTDIR)) return false;
    }
    return true;
  }

  bool couldName(const std::string& commandName, const std::string& firstArgument) const {
    return (!commandName.empty() && commandNames_.count(commandName)) ||
           names_.count(fileName(firstArgument));
  }

 private:
  void add(const std::string& path) {
    const std::string name = fileName(path);
    if (name.empty()) return;
    names_.insert(name);
    commandNames_.insert(name.substr(0, platform::kCommandNameBytes));
  }

  std::set<std::string> names_;
  std::set<std::string> commandNames_;  // as the system records them, cut short
};

// The process's first argument, from its argument area (count, executable path, padding,
// arguments); nothing when the area cannot be read.
std::optional<std::string> firstArgument(int32_t pid) {
  std::vector<uint8_t> area;
  if (platform::processArgumentArea(pid, area) != 0) return std::nullopt;
  if (area.size() <= 4) return std::string();
  auto at = std::find(area.begin() + 4, area.end(), uint8_t{0});
  at = std::find_if(at, area.end(), [](uint8_t byte) { return byte != 0; });
  return std::string(at, std::find(at, area.end(), uint8_t{0}));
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
  checkSameProcess(pid, *first, *second);
  if (!raw) {
    throw Error(installationProcessError("executable path unavailable pid=" + std::to_string(pid) +
                                         " errno=" + std::to_string(pathError)));
  }
  return InstallerProcess{pid, resolvedPath(*raw), second->uid, second->startSeconds,
                          second->startMicroseconds};
}

std::vector<InstallerProcess> scanInstallationProcesses(const std::string& targetApp,
                                                        const std::string& userHome,
                                                        const std::vector<std::string>& payloads) {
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

  // Gathered once, at the first process whose executable is hidden.
  std::optional<InstallationExecutableNames> names;
  bool namesWhole = false;
  auto couldRunTheInstallation = [&](int32_t pid, const platform::ProcessFacts& before) {
    if (!names) {
      std::vector<std::string> bundles = {targetApp};
      bundles.insert(bundles.end(), payloads.begin(), payloads.end());
      names.emplace();
      namesWhole = names->gather(bundles, userHome);
    }
    if (!namesWhole) return true;
    const std::optional<std::string> argument = firstArgument(pid);
    // Read between two readings of its facts, so that both names are this process's.
    const std::optional<platform::ProcessFacts> after = readInstallerProcessInfo(pid);
    if (!after) return false;  // it has ended
    checkSameProcess(pid, before, *after);
    return !argument || names->couldName(before.commandName, *argument) ||
           names->couldName(after->commandName, *argument);
  };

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
    const std::optional<platform::ProcessFacts> facts = readInstallerProcessInfo(pid);
    if (!facts) continue;
    // The system hides the executable of many ordinary programs from their own user; such a
    // process is judged by the names it still shows. Any other failure leaves the doubt.
    const bool hidden = lookupError == EACCES || lookupError == EPERM;
    if (!hidden || couldRunTheInstallation(pid, *facts)) {
      throw Error(installationProcessError("proc_pidpath pid=" + std::to_string(pid) +
                                           " errno=" + std::to_string(lookupError)));
    }
  }
  std::sort(result.begin(), result.end(),
            [](const InstallerProcess& a, const InstallerProcess& b) { return a.pid < b.pid; });
  return result;
}

}  // namespace vumo::installer
