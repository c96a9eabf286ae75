/*
 * Clears the target app's running processes before installation. It scans repeatedly through the
 * injected InstallerProcessAccess. It aborts if the main app is running or if any found process
 * fails the safety check. Otherwise it sends SIGTERM before the graceful deadline and SIGKILL
 * after it, and stops when a scan comes back empty or fails once the forced deadline passes.
 * Before a process's first signal, it is prepared for termination, and its identity is re-read
 * before and after that step so that a changed process is never signalled. Failures are thrown as
 * Error values that list the processes involved.
 */
#include "vumo/installer/process_termination.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_set>

#include "vumo/installer/tabrelay_version.h"
#include "vumo/installer/text_characters.h"
#include "vumo/platform/bundle_info.h"
#include "vumo/platform/process_info.h"
#include "vumo/platform/system_log.h"

namespace vumo::installer {

namespace {

using ProcessSet = std::unordered_set<InstallerProcess, InstallerProcessHash>;

// Contents/MacOS/<CFBundleExecutable> inside the target, or the bundle's name without its
// extension when the bundle names none.
std::string mainExecutablePath(const std::string& targetApp) {
  std::string executable;
  // CFBundleExecutable is used only when it is present and reads as a string.
  if (auto info = platform::readBundleInfoDictionary(targetApp)) {
    auto it = info->find("CFBundleExecutable");
    if (it != info->end() && it->second.asString()) executable = *it->second.asString();
  }
  if (executable.empty()) {
    // For example, "/Applications/Vumo.app/" gives "Vumo.app" and then "Vumo". The dot > 0 test
    // keeps a name such as ".hidden" whole.
    executable = lastPathComponent(targetApp);
    auto dot = executable.rfind('.');
    if (dot != std::string::npos && dot > 0) executable.resize(dot);
  }
  std::string bundle = targetApp;
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
  // Trailing slashes are stripped first so that "Vumo.app/" does not produce "Vumo.app//Contents".
  // Each process's executable path is compared with this result.
  return resolvedPath(bundle + "/Contents/MacOS/" + executable);
}

[[noreturn]] void fail(const std::string& reason,
                       const std::vector<InstallerProcess>& processes = {}) {
  throw Error(installationProcessError(reason, processes));
}

}  // namespace

void signalInstallationProcess(int32_t pid, int32_t signal) {
  int error = platform::sendSignal(pid, signal);
  // ESRCH means the process is already gone, which counts as done.
  if (error == 0 || error == ESRCH) return;
  fail("kill pid=" + std::to_string(pid) + " signal=" + std::to_string(signal) +
       " errno=" + std::to_string(error));
}

void prepareInstallationProcessForTermination(const InstallerProcess& process,
                                              const std::string& userHome) {
  preserveInstallerTabrelayVersion(process, userHome);
}

double installerUptime() {
  // Monotonic seconds; only the differences between two readings carry meaning.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void installerSleep(double seconds) {
  // Zero or negative durations return at once.
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void installerLog(const std::string& line) { platform::writeSystemLog("[VumoInstaller] " + line); }

void terminateInstallationProcesses(const std::string& targetApp, const std::string& userHome,
                                    const InstallerProcessAccess& access,
                                    const std::function<bool()>& isMainAppRunning,
                                    double gracefulTimeout, double forcedTimeout,
                                    const std::function<void(const std::string&)>& log) {
  // A missing callback counts as the main app not running.
  auto mainAppRunning = [&] { return isMainAppRunning && isMainAppRunning(); };
  auto logLine = [&](const std::string& line) {
    if (log) log(line);
  };
  const std::string mainExecutable = mainExecutablePath(targetApp);
  const uid_t uid = ::getuid();
  const pid_t self = ::getpid();

  ProcessSet terminated, killed;
  const double start = access.now();
  const double gracefulDeadline = start + gracefulTimeout;
  // For example, with start 100, gracefulTimeout 5 and forcedTimeout 3, SIGTERM is used until 105,
  // SIGKILL until 108, and a scan at or after 108 that still finds processes fails.
  const double forcedDeadline = gracefulDeadline + forcedTimeout;

  for (;;) {
    if (mainAppRunning()) fail("main app reopened during installation");
    const std::vector<InstallerProcess> processes = access.scan(targetApp, userHome);

    for (const InstallerProcess& p : processes) {
      // A process qualifies only if it belongs to the same user, is not pid 0 or 1, is not this
      // installer, and is not the main app's executable.
      const bool safe = p.uid == uid && p.pid > 1 && p.pid != self &&
                        p.executablePath != mainExecutable &&
                        isInstallationProcess(p, targetApp, userHome);
      // A single process that fails the check aborts the whole cleanup before this pass sends any
      // signal.
      if (!safe) fail("process is not safe to terminate", {p});
    }
    if (processes.empty()) return;

    const double now = access.now();
    // The timeout is checked only while processes remain, so an empty scan after the deadline
    // still succeeds.
    if (now >= forcedDeadline) fail("process cleanup timed out", processes);
    const int passSignal = now < gracefulDeadline ? SIGTERM : SIGKILL;

    for (const InstallerProcess& p : processes) {
      // Each process gets at most one SIGTERM and one SIGKILL. A pass skips the processes that its
      // own signal has already reached.
      if ((passSignal == SIGTERM ? terminated : killed).count(p)) continue;
      if (mainAppRunning()) fail("main app reopened during installation");
      // Re-read just before signalling. A process that has vanished is skipped, and one whose
      // details differ aborts the cleanup.
      std::optional<InstallerProcess> current = access.read(p.pid);
      if (!current) continue;
      if (*current != p) fail("process identity changed before signal", {p, *current});

      // Preparation runs once, before a process's first signal.
      if (!terminated.count(p)) {
        try {
          // A failed preparation is only logged, and the cleanup goes on.
          access.prepareToTerminate(p, userHome);
        } catch (const std::exception& error) {
          logLine("warning: TabRelay version was not preserved for " + p.description() + ": " +
                  error.what() + "; continuing cleanup");
        }
        if (mainAppRunning()) fail("main app reopened during installation");
        // Re-read because preparation can take time, for example a network request, during which
        // the pid may change hands.
        std::optional<InstallerProcess> again = access.read(p.pid);
        if (!again) continue;
        if (*again != p) fail("process changed while preparing termination", {p, *again});
      }

      // Never killed before it was asked to quit, even when it first shows up late.
      const int signal = passSignal == SIGTERM || !terminated.count(p) ? SIGTERM : SIGKILL;
      logLine("terminating " + p.description() + " signal=" + std::to_string(signal));
      access.signal(p.pid, signal);
      (signal == SIGTERM ? terminated : killed).insert(p);
    }

    const double m = access.now();
    // Polls at most every 0.2 s and never sleeps past the forced deadline; with 0.05 s left, it
    // sleeps 0.05 s.
    access.sleep(std::min(0.2, std::max(0.0, forcedDeadline - m)));
  }
}

}  // namespace vumo::installer
