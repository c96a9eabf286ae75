// Ending every installation process before the new copy is activated: SIGTERM during a graceful
// period, SIGKILL after it, failure when anything is out of order or processes outlive the
// forced period.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vumo/installer/installation_process.h"

namespace vumo::installer {

// kill(pid, signal); a process that is already gone counts as signalled. Throws `Error`.
void signalInstallationProcess(int32_t pid, int32_t signal);
// Saves the TabRelay companion's version (does nothing for other processes).
void prepareInstallationProcessForTermination(const InstallerProcess& process,
                                              const std::string& userHome);
// Seconds on a monotonic clock.
double installerUptime();
void installerSleep(double seconds);

struct InstallerProcessAccess {
  std::function<std::vector<InstallerProcess>(const std::string& targetApp,
                                              const std::string& userHome)>
      scan = [](const std::string& targetApp, const std::string& userHome) {
        return scanInstallationProcesses(targetApp, userHome);
      };
  std::function<std::optional<InstallerProcess>(int32_t pid)> read = &readInstallationProcess;
  std::function<void(int32_t pid, int32_t signal)> signal = &signalInstallationProcess;
  std::function<void(const InstallerProcess& process, const std::string& userHome)>
      prepareToTerminate = &prepareInstallationProcessForTermination;
  std::function<double()> now = &installerUptime;
  std::function<void(double seconds)> sleep = &installerSleep;
};

// Writes "[VumoInstaller] " and the line, verbatim, to the system log.
void installerLog(const std::string& line);

void terminateInstallationProcesses(
    const std::string& targetApp, const std::string& userHome,
    const InstallerProcessAccess& access = {}, const std::function<bool()>& isMainAppRunning = {},
    double gracefulTimeout = 4, double forcedTimeout = 2,
    const std::function<void(const std::string&)>& log = &installerLog);

}  // namespace vumo::installer
