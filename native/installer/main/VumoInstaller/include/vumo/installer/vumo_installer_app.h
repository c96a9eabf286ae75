// The installer program: its application delegate, which shows the status window at launch and
// runs one install on a background worker, and the install flow around the engine: the lock,
// versions and install type, the quit prompt, stopping the installed copy's processes, the
// replacement, quarantine, the attribution file, the events and opening the installed copy.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "vumo/installer/app_replacement.h"
#include "vumo/installer/disk_image_listing.h"
#include "vumo/installer/installer_error.h"
#include "vumo/installer/installer_identity.h"
#include "vumo/installer/installer_localizer.h"
#include "vumo/installer/installer_telemetry.h"
#include "vumo/installer/process_termination.h"

namespace vumo::installer {

// Where the program meets the machine. Empty fields take the platform's defaults; tests replace
// what they need (the file manager, process access, the running-application test ...).
struct VumoInstallerEnvironment {
  std::string mainBundlePath;         // the installer's own bundle
  std::string applicationsDirectory;  // "/Applications"
  std::string homeDirectory;          // the current user's home
  PlatformFileManager* fileManager = nullptr;
  // An empty `scan` is the real scan, told the payload's programs too.
  InstallerProcessAccess processAccess = {.scan = {}};
  // Whether an application with the bundle identifier runs (the workspace's list).
  std::function<bool(const std::string& bundleIdentifier)> isApplicationRunning;
  DiskImageToolRunner diskImageTool;
  // The pause between two checks of the quit prompt.
  std::function<void(double seconds)> sleep;
  // Receives whole log lines, prefix included; default: the system log.
  std::function<void(const std::string& line)> log;
  // Builds the telemetry; default: the collector's endpoint and the platform's clock.
  std::function<std::unique_ptr<InstallerTelemetry>(std::optional<std::string> appVersion,
                                                    bool enabled)>
      makeTelemetry;

  // This environment with every empty field at its default.
  VumoInstallerEnvironment withDefaults() const;
};

class VumoInstallerApp {
 public:
  explicit VumoInstallerApp(const InstallerLocalizer& localizer = InstallerLocalizer::shared(),
                            InstallerIdentity identity = InstallerIdentity::fromMainBundle(),
                            VumoInstallerEnvironment environment = {});
  VumoInstallerApp(const VumoInstallerApp&) = delete;
  VumoInstallerApp& operator=(const VumoInstallerApp&) = delete;

  // On the main thread.
  void applicationDidFinishLaunching();
  void applicationWillTerminate();

  // The single install run, on the install thread.
  void install();

  bool isMainAppRunning();
  // True to go on, false when the user cancelled.
  bool promptUserToQuitRunningApp();
  // Throws the termination's error unchanged.
  void waitForInstalledBundleToBecomeIdle(const std::string& target);
  AppReplacementResult copyPayload(const std::string& payload, const std::string& target);
  void cleanupLegacyStagingApps(const std::string& directory, PlatformFileManager& fileManager);
  void logDetailedError(const Error& error, const std::string& context);

  // Part of the attribution and disk-image services, bound to this program's identity and
  // surroundings.
  std::optional<nlohmann::json> readAttributionState();
  void writeAttributionState(const nlohmann::json& state);
  std::optional<std::string> mountedInstallerDmgURL(const std::string& payloadVersion);

  // The application to install, inside the installer's own bundle.
  std::string payloadPath() const;

  const InstallerIdentity& identity() const { return identity_; }
  InstallerTelemetry& telemetry() { return *telemetry_; }

 private:
  void showWindow();
  void log(const std::string& line);
  std::string text(InstallerText text) const { return localizer_.string(text); }
  // The failure path: after the lock is released.
  void reportFailure(const std::string& installId, const Error& error);

  InstallerLocalizer localizer_;
  InstallerIdentity identity_;
  VumoInstallerEnvironment environment_;
  std::unique_ptr<InstallerTelemetry> telemetry_;
};

// The name rule of earlier installers' staging copies: "." + appName + ".installing-" followed
// by one or more numeric characters (of any script).
bool isLegacyStagingName(const std::string& name, const std::string& targetAppName);

// The program's entry point.
struct VumoInstallerMain {
  [[noreturn]] static void main();
};

// The one delegate of the process; kept until the process ends.
extern VumoInstallerApp* appDelegate;

}  // namespace vumo::installer
