/*
 * Runs a single install as the application's delegate: launch shows the status window and
 * dispatches install() to a background queue (or runs it inline), and termination flushes
 * telemetry. install() takes the installer lock, classifies the attempt from the target bundle,
 * the attribution file and the old preferences folder, reads the payload's version and the mounted
 * disk image's download id, then prompts to quit a running copy, stops the installed copy's
 * processes, replaces the bundle, strips quarantine, writes attribution and opens the result.
 * Window changes go through the main queue; the quit prompt blocks the install thread with a
 * synchronous main-queue call. An Error or std::exception thrown in the main try block ends in
 * reportFailure after the lock is released. Every outside dependency comes from the environment,
 * whose empty fields withDefaults fills.
 */
#include "vumo/installer/vumo_installer_app.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "vumo/installer/attribution_file.h"
#include "vumo/installer/bundle_version.h"
#include "vumo/installer/disk_image.h"
#include "vumo/installer/installer_lock.h"
#include "vumo/installer/text_characters.h"
#include "vumo/platform/application.h"
#include "vumo/platform/bundle_info.h"
#include "vumo/platform/disk_image_tool.h"
#include "vumo/platform/dispatch.h"
#include "vumo/platform/path_components.h"
#include "vumo/platform/system_log.h"
#include "vumo/platform/user_paths.h"
#include "vumo/platform/workspace.h"

namespace vumo::installer {

VumoInstallerApp* appDelegate = nullptr;

namespace {

namespace p = vumo::platform;

// The main application's data of an earlier installation, relative to the home directory.
constexpr const char* kHistoricalPreferencesPath =
    "Library/Application Support/vumo-basin/Preferences";
// LaunchServices' code for an application that could not be launched.
constexpr int64_t kLaunchServicesUnknownError = -10810;

// How an error that is not a record reads when viewed as one (a staged error left after one
// level of unwrapping).
p::ErrorRef recordOf(const Error& error) {
  // Returns the error's own record when it has one; otherwise a fixed record with domain
  // "VumoInstaller.InstallerStagedError" and code 1, so logDetailedError always has a domain and
  // code to print.
  if (error.record()) return error.record();
  return p::makeError("VumoInstaller.InstallerStagedError", 1);
}

// Gives CFBundleShortVersionString from the bundle's Info.plist, or nullopt when the dictionary
// can't be read or the key is absent or not a string; used only as the telemetry's app version.
std::optional<std::string> shortVersionOfMainBundle(const std::string& bundlePath) {
  std::optional<p::InfoDictionary> info = p::readBundleInfoDictionary(bundlePath);
  if (!info) return std::nullopt;
  auto it = info->find("CFBundleShortVersionString");
  if (it == info->end() || !it->second.asString()) return std::nullopt;
  return *it->second.asString();
}

// Wall-clock time for the attribution state's timestamp; the install duration uses the steady
// clock instead, which does not move when the system clock is changed.
int64_t millisecondsSince1970() {
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
}

}  // namespace

// Works on a copy, so the caller's environment is untouched, and fills a field only when it is
// empty, so a test can replace one dependency and keep the rest. processAccess is left alone here;
// the constructor fills its scan.
VumoInstallerEnvironment VumoInstallerEnvironment::withDefaults() const {
  VumoInstallerEnvironment e = *this;
  if (e.mainBundlePath.empty()) e.mainBundlePath = p::mainBundlePath();
  if (e.applicationsDirectory.empty()) e.applicationsDirectory = p::applicationsDirectory();
  if (e.homeDirectory.empty()) e.homeDirectory = p::homeDirectoryForCurrentUser();
  if (!e.fileManager) e.fileManager = &PlatformFileManager::defaultManager();
  if (!e.isApplicationRunning) {
    e.isApplicationRunning = [](const std::string& bundleIdentifier) {
      return !p::runningApplicationsWithBundleIdentifier(bundleIdentifier).empty();
    };
  }
  if (!e.diskImageTool) e.diskImageTool = &p::runDiskImageTool;
  if (!e.sleep) e.sleep = &installerSleep;
  if (!e.log) e.log = [](const std::string& line) { p::writeSystemLog(line); };
  if (!e.makeTelemetry) {
    e.makeTelemetry = [](std::optional<std::string> appVersion, bool enabled) {
      return std::make_unique<InstallerTelemetry>(std::move(appVersion), installerTelemetryEndpoint,
                                                  enabled);
    };
  }
  return e;
}

VumoInstallerApp::VumoInstallerApp(const InstallerLocalizer& localizer, InstallerIdentity identity,
                                   VumoInstallerEnvironment environment)
    : localizer_(localizer),
      identity_(std::move(identity)),
      environment_(environment.withDefaults()) {
  // Set here rather than in withDefaults because it needs payloadPath(), which reads identity_ and
  // the already-defaulted mainBundlePath; the payload path is captured by value, so the scan does
  // not depend on this object's state later.
  if (!environment_.processAccess.scan) {
    // A process that hides its executable may be running one of the payload's programs too
    // (under names the installed copy does not have yet).
    environment_.processAccess.scan = [payload = payloadPath()](const std::string& targetApp,
                                                                const std::string& userHome) {
      return scanInstallationProcesses(targetApp, userHome, {payload});
    };
  }
  // Built last, from the defaulted environment, so makeTelemetry is never empty; telemetry() and
  // every use below dereference telemetry_ without a check.
  telemetry_ = environment_.makeTelemetry(shortVersionOfMainBundle(environment_.mainBundlePath),
                                          identity_.telemetryEnabled);
}

void VumoInstallerApp::applicationDidFinishLaunching() {
  p::Application::setActivationPolicyRegular();
  showWindow();
  p::Application::activateIgnoringOtherApps();
  // With no thread to be had, the install runs here: the window stands still until it ends,
  // rather than for ever.
  if (!p::dispatchGlobalUserInitiatedAsync([this] { install(); })) install();
}

void VumoInstallerApp::applicationWillTerminate() {
  // Gives pending telemetry events up to installerTelemetryFlushTimeout to go out before the
  // process exits.
  telemetry_->flush(installerTelemetryFlushTimeout);
}

void VumoInstallerApp::showWindow() {
  // 420 by 190 points, titled and closable, centred; the label above the turning spinner.
  p::StatusWindow::show(text(InstallerText::windowTitle), 420, 190);
  p::StatusWindow::setStatusText(text(InstallerText::statusInstalling));
  p::StatusWindow::setSpinnerAnimating(true);
}

void VumoInstallerApp::install() {
  // A fresh lowercase UUID per run ties together every telemetry event of this attempt and is
  // passed into the attribution state.
  const std::string installId = lowercaseUuid();

  std::unique_ptr<InstallerLock> lock = InstallerLock::acquire(identity_.lockPath);
  // No telemetry event is sent in this case; only the window changes.
  if (!lock) {
    // Another installer is at work (or the lock cannot be made): leave it alone, say so.
    p::MainQueue::runAsync([this] {
      p::StatusWindow::setSpinnerAnimating(false);
      p::StatusWindow::setStatusText(text(InstallerText::statusAlreadyInstalling));
    });
    return;
  }

  // Holds the error caught below, so the lock release and the failure report happen once, after
  // the try block.
  std::optional<Error> failure;
  try {
    const std::string payload = payloadPath();
    // With targetAppName "A.app" and the default directory this is "/Applications/A.app".
    const std::string target = environment_.applicationsDirectory + "/" + identity_.targetAppName;
    PlatformFileManager& fileManager = *environment_.fileManager;

    // These three facts are read before anything is changed, so they describe the machine as it
    // was before this run.
    const bool targetExisted = fileManager.fileExists(target);
    const std::optional<nlohmann::json> previousState = readAttributionState();
    const bool historicalUse =
        fileManager.fileExists(environment_.homeDirectory + "/" + kHistoricalPreferencesPath);

    std::optional<std::string> acquisitionId;
    if (previousState) {
      auto it = previousState->find("install_id");
      if (it != previousState->end() && it->is_string()) acquisitionId = it->get<std::string>();
    }
    // Any trace of an earlier installation makes the attempt "overwrite": e.g. a deleted bundle
    // whose preferences folder remains still counts. The previous state's install_id, only when it
    // is a string, becomes acquisitionId.
    const bool overwrite = targetExisted || previousState.has_value() || historicalUse;
    telemetry_->configureAttempt(overwrite ? "overwrite" : "new", acquisitionId);

    const std::optional<BundleVersion> payloadVersion = readBundleVersion(payload);
    // A payload without a readable version fails before the disk image lookup, so the started
    // event goes out with no download id before the error reaches reportFailure.
    if (!payloadVersion) {
      telemetry_->trackInstallerStarted(installId, std::nullopt);
      throw Error(makeInstallerError(InstallerErrorCode::payloadVersionMissing));
    }
    const std::optional<BundleVersion> installedVersion = readBundleVersion(target);
    // Only a strictly older installed version turns the attempt into "upgrade"; an equal, newer or
    // unreadable installed version keeps the type chosen above.
    if (installedVersion && *installedVersion < *payloadVersion) {
      telemetry_->configureAttempt("upgrade", acquisitionId);
    }

    // The disk image is looked up by the payload's short version; its file name yields the
    // download id, and with no matching image both stay nullopt.
    const std::optional<std::string> dmgPath = mountedInstallerDmgURL(payloadVersion->shortVersion);
    std::optional<std::string> downloadId;
    if (dmgPath) downloadId = parseDownloadId(lastPathComponent(*dmgPath));

    telemetry_->trackInstallerStarted(installId, downloadId);

    const bool running = isMainAppRunning();
    // On cancel nothing is replaced: a cancelled event, the cancelled status, and the lock
    // released by hand, since this return skips the shared release below.
    if (shouldPromptQuitBeforeInstall(targetExisted, running) && !promptUserToQuitRunningApp()) {
      telemetry_->trackInstallCancelled(installId, "running_app");
      p::MainQueue::runAsync([this] {
        p::StatusWindow::setSpinnerAnimating(false);
        p::StatusWindow::setStatusText(text(InstallerText::statusCancelledRunning));
      });
      lock->release();
      return;
    }

    // The measured duration starts after the prompt, so time the user spends answering it is not
    // counted.
    const auto start = std::chrono::steady_clock::now();
    // Processes are stopped once before copying; copyPayload asks for the same wait again through
    // its callback.
    waitForInstalledBundleToBecomeIdle(target);
    const AppReplacementResult result = copyPayload(payload, target);
    if (result.retainedBackup) {
      log("[VumoInstaller] installed successfully; old backup retained at " +
          *result.retainedBackup);
    }
    // An incomplete quarantine strip is only logged; the install still counts as succeeded.
    if (!stripQuarantineAttributeTree(target)) {
      log("[VumoInstaller] warning: quarantine strip incomplete on " + target +
          "; continuing with Gatekeeper translocation semantics");
    }

    // With telemetry disabled nothing is written and the success event still reports true; when
    // enabled the flag stays false unless the write succeeds, and a write error is logged rather
    // than failing the install.
    bool attributionPersisted = !identity_.telemetryEnabled;
    if (identity_.telemetryEnabled) {
      // Read afresh: the file may have changed since the run began.
      const std::optional<nlohmann::json> previous = readAttributionState();
      std::optional<std::string> sourceFilename;
      if (dmgPath) sourceFilename = lastPathComponent(*dmgPath);
      const nlohmann::json state =
          buildAttributionState(previous, downloadId, installId, sourceFilename, targetExisted,
                                historicalUse, millisecondsSince1970());
      try {
        writeAttributionState(state);
        attributionPersisted = true;
      } catch (const Error& error) {
        logDetailedError(error, "write attribution state");
      }
    }

    const int64_t durationMs =
        static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
    telemetry_->trackInstallSucceeded(installId, durationMs, attributionPersisted);

    // Released before the hand-off: a quick open ends the process from the main thread, which
    // must not leave this run's lock file behind while this thread is still on its way.
    lock->release();
    // The open starts on the main queue and its completion hops back to the main queue before
    // touching the window: success terminates the process, a failure is logged with
    // LaunchServices' code and leaves the window asking the user to open the app by hand.
    p::MainQueue::runAsync([this, target] {
      p::StatusWindow::setStatusText(text(InstallerText::statusInstalledOpening));
      p::openApplication(target, [this](std::optional<std::string> openError) {
        p::MainQueue::runAsync([this, openError] {
          if (!openError) {
            p::Application::terminate();
            return;
          }
          logDetailedError(Error(p::makeError("NSOSStatusErrorDomain", kLaunchServicesUnknownError,
                                              {{p::kLocalizedDescriptionKey, *openError}})),
                           "open installed app");
          p::StatusWindow::setSpinnerAnimating(false);
          p::StatusWindow::setStatusText(text(InstallerText::statusInstalledOpenManually));
        });
      });
    });
    // Skips the shared release and reportFailure below; the lock was already released above.
    return;
  } catch (const Error& error) {
    failure = error;
  } catch (const std::exception& error) {
    // Not an engine error (the platform gave up in a way it does not report as a record): still
    // a failed install, reported as such.
    failure = Error(p::makeError(p::kCocoaErrorDomain, p::kFileWriteUnknownError,
                                 {{p::kLocalizedDescriptionKey, std::string(error.what())}}));
  }
  // Released before the failure is reported, so that another installer can start meanwhile.
  lock->release();
  // Reached only from the two catch clauses, so failure is always set here.
  reportFailure(installId, *failure);
}

std::string VumoInstallerApp::payloadPath() const {
  // The payload is a bundle with the target's own name inside the installer's Contents/Helpers
  // folder, e.g. "<installer bundle>/Contents/Helpers/A.app" for targetAppName "A.app".
  return environment_.mainBundlePath + "/Contents/Helpers/" + identity_.targetAppName;
}

void VumoInstallerApp::reportFailure(const std::string& installId, const Error& error) {
  logDetailedError(error, "install");
  // Free space of the applications directory travels with the failed event, nullopt when it can't
  // be read; the error is captured by value, so the queued block keeps its own copy after this
  // returns.
  const std::optional<int64_t> freeBytes = availableDiskBytes(environment_.applicationsDirectory);
  telemetry_->trackInstallFailed(installId, error, freeBytes);
  p::MainQueue::runAsync([this, error] {
    p::StatusWindow::setSpinnerAnimating(false);
    p::StatusWindow::setStatusText(
        localizer_.format(InstallerText::statusInstallFailed,
                          {localizedInstallerErrorDescription(error, localizer_)}));
  });
}

// These three wrappers bind the shared attribution and disk image functions to this program's
// identity, home directory, bundle path and disk image tool, so tests steer them through the
// environment.
std::optional<nlohmann::json> VumoInstallerApp::readAttributionState() {
  return installer::readAttributionState(identity_, environment_.homeDirectory);
}

void VumoInstallerApp::writeAttributionState(const nlohmann::json& state) {
  installer::writeAttributionState(state, identity_, environment_.homeDirectory);
}

std::optional<std::string> VumoInstallerApp::mountedInstallerDmgURL(
    const std::string& payloadVersion) {
  return installer::mountedInstallerDmgURL(payloadVersion, environment_.mainBundlePath,
                                           environment_.diskImageTool);
}

bool VumoInstallerApp::isMainAppRunning() {
  // Uses the injected predicate; by default any running application with the target's bundle
  // identifier counts.
  return environment_.isApplicationRunning(identity_.targetBundleIdentifier);
}

bool VumoInstallerApp::promptUserToQuitRunningApp() {
  // Each pass blocks the install thread on a Retry/Cancel alert shown on the main thread. Cancel
  // returns false at once; Retry re-checks, sleeping 0.3 s before the next alert if the app still
  // runs. If the app isn't running on entry, no alert appears and only the status is restored
  // before returning true.
  while (isMainAppRunning()) {
    // A loop that has gone away cannot show the alert: that counts as Cancel.
    int response = p::kAlertSecondButtonReturn;
    p::MainQueue::runSync([this, &response] {
      p::StatusWindow::setSpinnerAnimating(false);
      p::StatusWindow::setStatusText(text(InstallerText::statusQuitRequired));
      const std::string title = text(InstallerText::alertRunningTitle);
      const std::string message = text(InstallerText::alertRunningMessage);
      const std::vector<std::string> buttons = {text(InstallerText::actionRetry),
                                                text(InstallerText::actionCancel)};
      p::Application::activateIgnoringOtherApps();
      response = p::runModalAlert(title, message, p::AlertStyle::Warning, buttons);
    });
    if (response == p::kAlertSecondButtonReturn) return false;
    if (isMainAppRunning()) environment_.sleep(0.3);
  }
  p::MainQueue::runAsync([this] {
    p::StatusWindow::setStatusText(text(InstallerText::statusInstalling));
    p::StatusWindow::setSpinnerAnimating(true);
  });
  return true;
}

void VumoInstallerApp::waitForInstalledBundleToBecomeIdle(const std::string& target) {
  // Looking for a running copy reads every process of the user and the Info.plist of each bundle
  // process, and the cleanup asks before each step that touches a process: the answer is taken
  // once per pass, at its start (after each sleep), and the rest of the pass goes by it.
  std::optional<bool> runningThisPass;
  // A copy, so the wrapped sleep never reaches environment_; the wrapper clears the cached answer
  // and then calls the original sleep, if any, so the first check after each sleep asks the
  // workspace again.
  InstallerProcessAccess access = environment_.processAccess;
  access.sleep = [&runningThisPass, sleep = environment_.processAccess.sleep](double seconds) {
    runningThisPass.reset();
    if (sleep) sleep(seconds);
  };
  // Evaluated lazily: a pass that asks three times calls isMainAppRunning once. Both lambdas
  // capture runningThisPass by reference, which lives only for this call; termination errors
  // propagate unchanged.
  terminateInstallationProcesses(target, environment_.homeDirectory, access, [&] {
    if (!runningThisPass) runningThisPass = isMainAppRunning();
    return *runningThisPass;
  });
}

AppReplacementResult VumoInstallerApp::copyPayload(const std::string& payload,
                                                   const std::string& target) {
  PlatformFileManager& fileManager = *environment_.fileManager;
  // Earlier installers' staging leftovers beside the target go first; the callback handed to
  // replaceAppPayload waits for idle again, and its error is rethrown wrapped as a processCleanup
  // staged error so the failure names its stage.
  cleanupLegacyStagingApps(p::parentDirectory(target), fileManager);
  return replaceAppPayload(payload, target, fileManager, [this, &target] {
    try {
      waitForInstalledBundleToBecomeIdle(target);
    } catch (const Error& error) {
      throw Error(InstallerStagedError(InstallerFailureStage::processCleanup, error));
    }
  });
}

bool isLegacyStagingName(const std::string& name, const std::string& targetAppName) {
  // Compared by text characters, not bytes. For "A.app" the prefix is ".A.app.installing-":
  // ".A.app.installing-123" matches, ".A.app.installing-" fails the length check,
  // ".A.app.installing-12x" fails the digit loop.
  const std::vector<std::string> prefix = textCharacters("." + targetAppName + ".installing-");
  const std::vector<std::string> all = textCharacters(name);
  if (all.size() <= prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (all[i] != prefix[i]) return false;
  }
  for (size_t i = prefix.size(); i < all.size(); ++i) {
    if (!isNumericCharacter(all[i])) return false;
  }
  return true;
}

void VumoInstallerApp::cleanupLegacyStagingApps(const std::string& directory,
                                                PlatformFileManager& fileManager) {
  const std::optional<std::vector<std::string>> entries =
      fileManager.contentsOfDirectory(directory);
  // A directory that can't be listed means nothing is cleaned, and no error is raised.
  if (!entries) return;
  for (const std::string& entry : *entries) {
    if (!isLegacyStagingName(lastPathComponent(entry), identity_.targetAppName)) continue;
    // A failed removal is logged and the loop goes on, so one stuck leftover does not stop the
    // install.
    try {
      fileManager.removeItem(entry);
    } catch (const Error& error) {
      logDetailedError(error, "cleanup legacy staging " + entry);
    }
  }
}

void VumoInstallerApp::logDetailedError(const Error& error, const std::string& context) {
  // Staged errors are unwrapped first, so the line names the underlying domain and code, e.g.
  // "[VumoInstaller] install failed domain=… code=… description=… userInfo=…".
  const p::ErrorRef record = recordOf(unwrapInstallerStagedError(error));
  log("[VumoInstaller] " + context + " failed domain=" + record->domain +
      " code=" + std::to_string(record->code) + " description=" + record->localizedDescription() +
      " userInfo=" + record->userInfoDescription());
}

void VumoInstallerApp::log(const std::string& line) { environment_.log(line); }

void VumoInstallerMain::main() {
  // Never deleted, so the launch and terminate callbacks and every queued block capturing this
  // stay valid for the whole process.
  appDelegate = new VumoInstallerApp();  // lives until the process ends
  p::Application::run({
      .didFinishLaunching = [] { appDelegate->applicationDidFinishLaunching(); },
      .willTerminate = [] { appDelegate->applicationWillTerminate(); },
  });
}

}  // namespace vumo::installer
