// Saving the running TabRelay companion's version before it is stopped, so that the companion's
// next start knows it was upgraded. The answer of its local status endpoint is believed only
// while the companion process itself owns the listening socket.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "vumo/installer/installation_process.h"

namespace vumo::installer {

inline constexpr uint16_t kTabrelayStatusPort = 10086;
inline constexpr const char* kTabrelayVersionFileRelativePath =
    ".vumo-tabrelay/bin/vumo-tabrelay.upgraded-version";

// True when the process holds a listening IPv4 TCP socket on the port bound to 0.0.0.0 or
// 127.0.0.1. Throws `Error` when its descriptors cannot be listed.
bool installerProcessOwnsTabrelayListener(int32_t pid, uint16_t port);

// GET http://127.0.0.1:<port>/status without proxy, cookies, credentials or redirects; waits at
// most `waitSeconds` for the answer and gives the body of a 200 answer of at most 65536 bytes.
// Throws `Error`.
std::string fetchTabrelayStatus(uint16_t port, double waitSeconds = 3);

// Writes the bare version to <home>/.vumo-tabrelay/bin/vumo-tabrelay.upgraded-version atomically.
void writeTabrelayVersion(const std::string& version, const std::string& userHome);

struct InstallerTabrelayVersionAccess {
  std::function<std::optional<InstallerProcess>(int32_t pid)> read = &readInstallationProcess;
  std::function<bool(int32_t pid, uint16_t port)> ownsListener =
      &installerProcessOwnsTabrelayListener;
  std::function<std::string(uint16_t port)> fetchStatus = [](uint16_t port) {
    return fetchTabrelayStatus(port);
  };
  std::function<void(const std::string& version, const std::string& userHome)> writeVersion =
      &writeTabrelayVersion;
};

// Does nothing unless the process runs the companion's executable. Every failure is thrown as
// one installationProcessError "could not preserve TabRelay version: <error>".
void preserveInstallerTabrelayVersion(const InstallerProcess& process, const std::string& userHome,
                                      uint16_t port = kTabrelayStatusPort,
                                      const InstallerTabrelayVersionAccess& access = {});

}  // namespace vumo::installer
