// Finding the running processes of the installation: those whose executable lies inside the
// target application bundle, and the TabRelay companion in the user's home. A process is known
// by its identity (pid, executable, user and start time), never by its pid alone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vumo/installer/installer_error.h"
#include "vumo/platform/process_info.h"

namespace vumo::installer {

struct InstallerProcess {
  int32_t pid = 0;
  std::string executablePath;  // resolved and standardized
  uint32_t uid = 0;
  uint64_t startSeconds = 0;
  uint64_t startMicroseconds = 0;

  bool operator==(const InstallerProcess&) const = default;
  // pid=<pid> uid=<uid> start=<seconds>.<microseconds> path=<path>
  std::string description() const;
};

struct InstallerProcessHash {
  size_t operator()(const InstallerProcess& p) const;
};

// The companion's executable, relative to the home directory.
inline constexpr const char* kTabrelayExecutableRelativePath = ".vumo-tabrelay/bin/vumo-tabrelay";

// The path with symbolic links resolved (as far as the path exists) and "." and ".." removed.
std::string resolvedPath(const std::string& path);

// A record in installerErrorDomain with code 2, "process_cleanup_error" = reason and
// "blocking_processes" = the processes' descriptions joined with "; ".
ErrorRef installationProcessError(const std::string& reason,
                                  const std::vector<InstallerProcess>& processes = {});

// True when the resolved path is the bundle or lies inside it.
bool isExecutablePath(const std::string& path, const std::string& bundle);
// Inside the target bundle, or exactly the companion's executable (`path` already resolved).
bool isInstallationExecutable(const std::string& path, const std::string& targetApp,
                              const std::string& userHome);
bool isInstallationProcess(const InstallerProcess& process, const std::string& targetApp,
                           const std::string& userHome);

// Where a process's executable path is looked up: the path lookup, and the argument area whose
// first entry stands in when the lookup gives none.
struct ExecutablePathLookups {
  std::function<int(int32_t, std::string&)> path = platform::processExecutablePath;
  std::function<int(int32_t, std::vector<uint8_t>&)> argumentArea = platform::processArgumentArea;
};

// The raw (not yet resolved) executable path, or nothing; errno then holds the path lookup's
// error.
std::optional<std::string> installationExecutablePath(int32_t pid,
                                                      const ExecutablePathLookups& lookups = {});

// The process's identity, read twice around its executable path; nothing when it is gone or a
// zombie. Throws `Error` (installationProcessError) when it cannot be told.
std::optional<InstallerProcess> readInstallationProcess(int32_t pid);

// Every installation process, sorted by pid. Throws `Error` on any doubt about a process of the
// current user. A process of the user whose executable the system refuses to show (one that is
// not dumpable, runs with file capabilities or changed its credentials when it started) is
// passed over only when neither its command name nor its first argument's file name could name
// an executable of the target, of the `payloads` (bundles about to be installed there) or the
// companion.
std::vector<InstallerProcess> scanInstallationProcesses(
    const std::string& targetApp, const std::string& userHome,
    const std::vector<std::string>& payloads = {});

}  // namespace vumo::installer
