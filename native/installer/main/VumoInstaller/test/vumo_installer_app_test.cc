// The install flow in process, with fakes for the file manager, process access and the
// running-application test; the window's trace comes from the simulated window and the events
// from a loopback collector.
#include "vumo/installer/vumo_installer_app.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "gtest/gtest.h"
#include "loopback_http_server.h"
#include "temp_dir.h"
#include "text_files.h"
#include "vumo/platform/application.h"
#include "vumo/platform/dispatch.h"

namespace vumo::installer {
namespace {

namespace fs = std::filesystem;
namespace p = vumo::platform;
using nlohmann::json;
using vumo::testing::LoopbackHttpServer;
using vumo::testing::TempDir;

using vumo::testing::readText;
using vumo::testing::writeText;

// Writes a minimal app bundle: an Info.plist whose short version string is `version`, and
// Resources/version.txt holding the same string. The tests read version.txt back to tell which
// copy sits in Applications.
void makeBundle(const std::string& bundle, const std::string& version) {
  writeText(bundle + "/Contents/Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
            "<key>CFBundleShortVersionString</key><string>" +
                version + "</string><key>CFBundleVersion</key><string>1</string></dict></plist>");
  writeText(bundle + "/Contents/Resources/version.txt", version);
}

// The platform's file manager, with failures where a test asks for them.
class FakeFileManager : public PlatformFileManager {
 public:
  // When set, contentsOfDirectory returns this list instead of the real directory. removeItem then
  // only records paths and deletes nothing, so the listed paths need not exist on disk.
  std::optional<std::vector<std::string>> listing;
  // Paths whose removal throws a Cocoa remove error built from EACCES. A refused path is never
  // added to `removed`.
  std::set<std::string> failingRemovals;
  // When set, every copyItem throws a Cocoa copy error with this errno instead of copying.
  std::optional<int> copyErrno;
  // Every path removeItem accepted, in call order, whether or not anything was deleted on disk.
  std::vector<std::string> removed;
  // Counts every copyItem call, failed ones included, because the count is taken before the
  // possible throw.
  int copies = 0;

  std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path) override {
    // Returns the optional itself when it is set, so a set but empty list still replaces the real
    // directory.
    return listing ? listing : PlatformFileManager::contentsOfDirectory(path);
  }
  void removeItem(const std::string& at) override {
    if (failingRemovals.count(at)) {
      // Throws before recording the path, so callers see the failure and `removed` stays free of
      // it.
      throw Error(p::cocoaFileError(p::FileOperation::kRemove, EACCES, at));
    }
    removed.push_back(at);
    // With a fake listing the paths are invented, so the real removal is skipped.
    if (!listing) PlatformFileManager::removeItem(at);
  }
  void copyItem(const std::string& at, const std::string& to) override {
    ++copies;
    if (copyErrno) throw Error(p::cocoaFileError(p::FileOperation::kCopy, *copyErrno, at, to));
    PlatformFileManager::copyItem(at, to);
  }
};

class InstallFlowTest : public ::testing::Test {
 protected:
  // The simulated window writes its trace to uiLog_ through this variable, so it must be set
  // before any app is made. uiLines() reads that trace.
  void SetUp() override {
    setenv("VUMO_SIM_UI_LOG", uiLog_.c_str(), 1);
    // The installer's payload, version 2.0.0, sits inside the fake installer bundle. Applications
    // starts empty, so a plain install is a first install.
    makeBundle(bundle_ + "/Contents/Helpers/Vumo.app", "2.0.0");
    fs::create_directories(applications_);
    // The bound wake-up sets woken_ under mutex_ and signals wake_. The serving loops below wait
    // for exactly that flag before they drain the main queue again.
    token_ = p::MainQueue::bind([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      woken_ = true;
      wake_.notify_one();
    });

    environment_.mainBundlePath = bundle_;
    environment_.applicationsDirectory = applications_;
    environment_.homeDirectory = home_;
    environment_.fileManager = &fileManager_;
    // Counts scans. From scan number failScanFrom_ onward it throws the process error; before that
    // it reports no processes. For example, with failScanFrom_ = 2, the first scan returns empty
    // and the second throws.
    environment_.processAccess.scan = [this](const std::string&, const std::string&) {
      ++scans_;
      if (failScanFrom_ && scans_ >= *failScanFrom_) {
        throw Error(installationProcessError("process cleanup timed out"));
      }
      return std::vector<InstallerProcess>{};
    };
    // Checks that the identity from makeApp is used. It reports "running" while runningChecksLeft_
    // is above zero, spending one per check. With 3, checks 1 to 3 say running and check 4 does
    // not; the short circuit keeps the count from going below zero.
    environment_.isApplicationRunning = [this](const std::string& id) {
      EXPECT_EQ(id, "app.vumo.unit");
      std::lock_guard<std::mutex> lock(mutex_);
      return runningChecksLeft_ > 0 && runningChecksLeft_-- > 0;
    };
    // Reports the tool as not launched, so the attached-image listing is empty.
    environment_.diskImageTool = [](const std::vector<std::string>&) {
      return p::DiskImageToolRun{false, 0, {}};
    };
    // Records sleeps instead of waiting, so retry delays cost no time and can be asserted on.
    environment_.sleep = [this](double seconds) { sleeps_.push_back(seconds); };
    // Guarded because the install runs on a worker thread while the main thread reads logs_
    // through logged().
    environment_.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      logs_.push_back(line);
    };
    // Both the endpoint and the default endpoint point at the loopback collector, so every event
    // sent can be checked through collector_.
    environment_.makeTelemetry = [this](std::optional<std::string> version, bool enabled) {
      InstallerTelemetryEnvironment env;
      env.homeDirectory = home_;
      env.defaultEndpoint = collector_.url("/list");
      env.log = environment_.log;
      return std::make_unique<InstallerTelemetry>(version, collector_.url("/list"), enabled,
                                                  InstallerTelemetry::Clock{}, env);
    };
  }

  void TearDown() override {
    p::MainQueue::unbind(token_);
    unsetenv("VUMO_SIM_UI_LOG");
  }

  // Each call builds a fresh app from an identity read out of a fake info dictionary. Keys other
  // than the four shown come back absent.
  std::unique_ptr<VumoInstallerApp> makeApp() {
    InstallerIdentity identity = InstallerIdentity::fromInfoDictionary(
        [this](const std::string& key) -> std::optional<p::PropertyValue> {
          // The static table holds only the fixed strings. The lock path is answered separately
          // because it differs for each fixture's temporary directory.
          static const std::map<std::string, std::string> strings = {
              {"VumoTargetAppName", "Vumo.app"},
              {"VumoTargetBundleIdentifier", "app.vumo.unit"},
              {"VumoAttributionDirName", "Vumo"}};
          if (key == "VumoInstallerLockPath") return p::PropertyValue{lockPath_};
          auto it = strings.find(key);
          if (it == strings.end()) return std::nullopt;
          return p::PropertyValue{it->second};
        });
    return std::make_unique<VumoInstallerApp>(localizer_, identity, environment_);
  }

  // Runs `work` on another thread while this (main) thread serves the main queue.
  void runServingMainQueue(const std::function<void()>& work) {
    // Guarded by mutex_ and read in the wait predicate, so the worker's last notify cannot be
    // missed.
    bool finished = false;
    std::thread worker([&] {
      work();
      std::lock_guard<std::mutex> lock(mutex_);
      finished = true;
      wake_.notify_one();
    });
    for (;;) {
      // Drains before waiting, so tasks queued before the first wake-up are served too.
      p::MainQueue::drain();
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate covers a wake-up or notify that happened before the wait began; woken_ is
      // then cleared so the next wake-up is seen.
      wake_.wait(lock, [&] { return woken_ || finished; });
      woken_ = false;
      if (finished) break;
    }
    worker.join();
    // What the work left queued, and what those tasks queue in turn (a later turn serves it).
    for (bool more = true; more;) {
      // Keeps draining while the previous drain led to a wake-up, and stops after a drain that
      // queued nothing new.
      p::MainQueue::drain();
      std::lock_guard<std::mutex> lock(mutex_);
      more = woken_;
      woken_ = false;
    }
  }

  // Serves the main queue until `done` holds (or a minute has passed).
  bool serveMainQueueUntil(const std::function<bool()>& done) {
    // Gives up with false after one minute, so a status that never appears fails the test instead
    // of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      p::MainQueue::drain();
      std::unique_lock<std::mutex> lock(mutex_);
      // The 10 ms timeout re-polls done() even without a wake-up, since the awaited UI line may be
      // written without new main-queue work.
      wake_.wait_for(lock, std::chrono::milliseconds(10), [&] { return woken_; });
      woken_ = false;
    }
    return true;
  }

  std::vector<std::string> uiLines() const {
    std::vector<std::string> lines;
    std::istringstream in(readText(uiLog_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // True when any log line starts with `start`; rfind at position 0 matches only a prefix.
  bool logged(const std::string& start) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : logs_) {
      if (line.rfind(start, 0) == 0) return true;
    }
    return false;
  }

  // Waits until the collector has seen `count` requests in total since the fixture began. Each
  // body's first batch holds one event whose "params" is a JSON string, parsed a second time here.
  // A later event with the same name overwrites an earlier one.
  std::map<std::string, json> eventsByName(size_t count) {
    EXPECT_TRUE(collector_.waitForRequests(count));
    std::map<std::string, json> out;
    for (const auto& request : collector_.requests()) {
      const json body = json::parse(request.body);
      const json& event = body.at(0).at("events").at(0);
      out[event.at("event")] = json::parse(event.at("params").get<std::string>());
    }
    return out;
  }

  // Declared first, because the path members below are initialised from it in declaration order.
  TempDir root_{"vumo-install-flow"};
  const std::string bundle_ = root_ / "VumoInstaller.app";
  const std::string applications_ = root_ / "Applications";
  const std::string home_ = root_ / "home";
  const std::string lockPath_ = root_ / "installer.lock";
  const std::string uiLog_ = root_ / "ui.log";
  InstallerLocalizer localizer_{VUMO_INSTALLER_RESOURCES, {"en"}};
  // Answers every request with status 200 and the same small body.
  LoopbackHttpServer collector_{[](const LoopbackHttpServer::Request&) {
    return LoopbackHttpServer::Reply{200, "{\"e\":0}"};
  }};
  FakeFileManager fileManager_;
  VumoInstallerEnvironment environment_;
  int token_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
  std::vector<std::string> logs_;
  // Zero means the target app is never reported running.
  int runningChecksLeft_ = 0;
  std::vector<double> sleeps_;
  int scans_ = 0;
  // Unset means scans never fail.
  std::optional<int> failScanFrom_;
};

// A name matches only as "." + app name + ".installing-" followed by a non-empty run of numeric
// characters. The cases show that numerals from any script count, while a letter, a trailing
// space, a missing suffix, another app or a missing leading dot do not.
TEST(LegacyStagingNameTest, NumberedCopiesOfAnyScriptMatch) {
  struct Case {
    const char* name;
    bool matches;
  };
  for (const Case& c : {
           Case{".Vumo.app.installing-123", true},
           Case{".Vumo.app.installing-\u0661\u0662", true},  // Arabic-Indic digits
           Case{".Vumo.app.installing-\u216b", true},        // Roman numeral twelve
           Case{".Vumo.app.installing-\u00bd", true},        // vulgar fraction one half
           Case{".Vumo.app.installing-12a", false},
           Case{".Vumo.app.installing-", false},
           Case{".Vumo.app.installing", false},
           Case{".Vumo.app.installing-1 ", false},
           Case{".Other.app.installing-1", false},
           Case{"Vumo.app.installing-1", false},
       }) {
    EXPECT_EQ(isLegacyStagingName(c.name, "Vumo.app"), c.matches) << c.name;
  }
}

// The listing mixes numbered copies with the unnumbered staging name and the installed app itself.
// The cleanup must remove only copies 1 and 3, go on after copy 2 is refused, and log the refusal
// with its domain and code.
TEST_F(InstallFlowTest, CleanupRemovesNumberedCopiesAndGoesOnAfterAFailure) {
  const std::string dir = applications_;
  fileManager_.listing = std::vector<std::string>{
      dir + "/.Vumo.app.installing-1", dir + "/.Vumo.app.installing-2",
      dir + "/.Vumo.app.installing", dir + "/Vumo.app", dir + "/.Vumo.app.installing-3"};
  fileManager_.failingRemovals = {dir + "/.Vumo.app.installing-2"};
  makeApp()->cleanupLegacyStagingApps(dir, fileManager_);

  EXPECT_EQ(fileManager_.removed, (std::vector<std::string>{dir + "/.Vumo.app.installing-1",
                                                            dir + "/.Vumo.app.installing-3"}));
  EXPECT_TRUE(logged("[VumoInstaller] cleanup legacy staging " + dir +
                     "/.Vumo.app.installing-2 failed domain=NSCocoaErrorDomain code=513 "
                     "description="));
}

TEST_F(InstallFlowTest, PromptRepeatsWhileTheCopyRunsAndResumesWhenItQuits) {
  // Every simulated alert answers with this response and records it in the UI trace.
  setenv("VUMO_SIM_ALERT_RESPONSES", "1000", 1);
  runningChecksLeft_ = 3;  // running at the first check, after Retry, and before the second alert
  auto app = makeApp();
  bool goOn = false;
  // Runs on a worker so that the main queue, served by this thread, can carry out the prompt's
  // window work.
  runServingMainQueue([&] { goOn = app->promptUserToQuitRunningApp(); });
  // Cleared here because TearDown clears only the UI log variable.
  unsetenv("VUMO_SIM_ALERT_RESPONSES");

  EXPECT_TRUE(goOn);
  // Exactly one 0.3 s pause, between the Retry and the next check.
  EXPECT_EQ(sleeps_, std::vector<double>{0.3});
  std::vector<std::string> ui = uiLines();
  EXPECT_EQ(std::count(ui.begin(), ui.end(), "alert response=1000"), 2);
  ASSERT_GE(ui.size(), 2u);
  // After the app quits, the window goes back to the installing status and restarts the spinner,
  // as its last two lines.
  EXPECT_EQ(ui[ui.size() - 2], "status Installing Vumo…");
  EXPECT_EQ(ui.back(), "spinner start");
}

TEST_F(InstallFlowTest, ProcessesThatCannotBeStoppedFailTheInstall) {
  struct Case {
    int failFrom;  // the scan that fails: 1 before the copy, 2 in the pre-activation hook
    int copies;
  };
  // With failure at scan 1 nothing is copied. With failure at scan 2 one copy has already
  // happened, yet the old 1.0.0 bundle must survive with no leftovers.
  for (const Case& c : {Case{1, 0}, Case{2, 1}}) {
    SCOPED_TRACE(c.failFrom);
    // Each case starts from a clean Applications holding an installed 1.0.0, so the flow is an
    // upgrade.
    fs::remove_all(applications_);
    makeBundle(applications_ + "/Vumo.app", "1.0.0");
    fs::remove(uiLog_);
    scans_ = 0;
    failScanFrom_ = c.failFrom;
    fileManager_.copies = 0;
    // The collector keeps requests across cases, so this case waits for two more than before.
    const size_t before = collector_.requests().size();
    auto app = makeApp();
    runServingMainQueue([&] { app->install(); });

    EXPECT_FALSE(fs::exists(lockPath_));
    EXPECT_EQ(fileManager_.copies, c.copies);
    EXPECT_EQ(readText(applications_ + "/Vumo.app/Contents/Resources/version.txt"), "1.0.0");
    std::set<std::string> left;
    // Only Vumo.app may remain: no staging or backup entry from the aborted copy.
    for (const auto& entry : fs::directory_iterator(applications_)) {
      left.insert(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::set<std::string>{"Vumo.app"});
    EXPECT_EQ(uiLines().back(),
              "status Installation failed: Vumo still has background processes running. "
              "Installation was stopped to protect the existing app. Try again later, or restart "
              "your Mac and reinstall.");
    EXPECT_TRUE(logged("[VumoInstaller] install failed domain=VumoInstaller code=2 "));
    // An upgrade reports under the "upgrade" failure event name; compare the first-install name in
    // the next test.
    auto events = eventsByName(before + 2);
    ASSERT_TRUE(events.count("vumo_pell_upgrade_install_failed"));
    const json failed = events["vumo_pell_upgrade_install_failed"];
    EXPECT_EQ(failed["failure_stage"], "process_cleanup");
    EXPECT_EQ(failed["error_code"], "background_processes_running");
    EXPECT_TRUE(failed.contains("disk"));
    app->telemetry().flush(10);
  }
}

TEST_F(InstallFlowTest, CopyWithoutPermissionIsReportedAsSuch) {
  fileManager_.copyErrno = EACCES;
  auto app = makeApp();
  runServingMainQueue([&] { app->install(); });

  // With nothing installed earlier there is nothing to keep: no app and no lock remain.
  EXPECT_FALSE(fs::exists(applications_ + "/Vumo.app"));
  EXPECT_FALSE(fs::exists(lockPath_));
  EXPECT_EQ(uiLines().back(),
            "status Installation failed: Vumo couldn't be installed in the Applications folder. "
            "Check that you have permission and try again.");
  // A fresh fixture, so two requests are the whole total.
  auto events = eventsByName(2);
  const json failed = events["vumo_pell_install_failed"];
  EXPECT_EQ(failed["failure_stage"], "copy");
  EXPECT_EQ(failed["error_code"], "permission_denied");
  EXPECT_EQ(failed["permission"], true);
  app->telemetry().flush(10);
}

TEST_F(InstallFlowTest, AttributionWriteFailureStillSucceedsAndOpenFailureIsShown) {
  // A folder where the file belongs: it can be neither read nor replaced.
  fs::create_directories(home_ + "/Library/Application Support/Vumo/pc-attribution.json");
  // The attribution write fails on the folder, but the install still counts as a success with
  // attribution_persisted false.
  auto app = makeApp();
  runServingMainQueue([&] { app->install(); });

  EXPECT_EQ(readText(applications_ + "/Vumo.app/Contents/Resources/version.txt"), "2.0.0");
  EXPECT_TRUE(logged("[VumoInstaller] write attribution state failed domain="));
  auto events = eventsByName(2);
  EXPECT_EQ(events["vumo_pell_install_succeeded"]["attribution_persisted"], false);
  // The payload has no executable: opening it fails, and the window says how to go on.
  const std::string manually =
      "status Vumo has been installed. Open it manually from the Applications folder.";
  // The final status may arrive after install has returned, so the main queue is served until it
  // shows. uiLines is read twice per poll so the check does not fail on an empty trace.
  EXPECT_TRUE(
      serveMainQueueUntil([&] { return !uiLines().empty() && uiLines().back() == manually; }));
  const std::vector<std::string> ui = uiLines();
  ASSERT_GE(ui.size(), 4u);
  const std::vector<std::string> opening = {"status Vumo has been installed. Opening…",
                                            "open " + applications_ + "/Vumo.app", "spinner stop",
                                            manually};
  // Compares from the end, so the trace must finish with exactly these four lines; the whole trace
  // is printed on failure.
  EXPECT_TRUE(std::equal(opening.rbegin(), opening.rend(), ui.rbegin())) << readText(uiLog_);
  EXPECT_TRUE(logged("[VumoInstaller] open installed app failed domain="));
  app->telemetry().flush(10);
}

// Finding a running copy reads every process of the user (and the Info.plist of each bundle
// process), so the cleanup asks the list once per pass, however many processes the pass handles.
TEST_F(InstallFlowTest, TheRunningCopyIsLookedForOncePerCleanupPass) {
  const std::string target = applications_ + "/Vumo.app";
  struct Case {
    const char* name;
    int runningFromCheck;  // the first check that finds a running copy; 0 for none
    const char* error;
    size_t passes;
  };
  for (const Case& c : {Case{"nothing reopened", 0, "process cleanup timed out", 31},
                        Case{"started during the first pass, seen as the second begins", 2,
                             "main app reopened during installation", 2}}) {
    SCOPED_TRACE(c.name);
    // Three helpers that ignore SIGTERM and survive SIGKILL, on a clock that moves only by the
    // cleanup's sleeps.
    double clock = 0;
    std::vector<std::string> events;
    // Holds one slot per pass, each counting running checks. Every sleep opens a new slot, so the
    // number of slots is the number of sleeps plus one.
    std::vector<int> checksPerPass = {0};
    int checks = 0;
    environment_.isApplicationRunning = [&](const std::string&) {
      ++checksPerPass.back();
      // Counts checks only when a running copy is simulated. With 2, the first check says no and
      // the second says yes.
      return c.runningFromCheck > 0 && ++checks >= c.runningFromCheck;
    };
    InstallerProcessAccess& access = environment_.processAccess;
    auto helper = [&](int32_t pid) {
      return InstallerProcess{pid, target + "/Contents/MacOS/Helper" + std::to_string(pid),
                              static_cast<uint32_t>(getuid()), 7, 0};
    };
    access.scan = [&](const std::string& app, const std::string& home) {
      EXPECT_EQ(app, target);
      EXPECT_EQ(home, home_);
      return std::vector<InstallerProcess>{helper(1001), helper(1002), helper(1003)};
    };
    // Re-reading a pid always finds the same helper, so no helper ever exits.
    access.read = [&](int32_t pid) -> std::optional<InstallerProcess> { return helper(pid); };
    access.signal = [&](int32_t pid, int32_t signal) {
      // Records "signal pid@time", with time in tenths of a second, rounded. A signal at clock 4.0
      // s reads "@40".
      events.push_back(std::to_string(signal) + " " + std::to_string(pid) + "@" +
                       std::to_string(static_cast<int>(clock * 10 + 0.5)));
    };
    access.prepareToTerminate = [](const InstallerProcess&, const std::string&) {};
    access.now = [&] { return clock; };
    access.sleep = [&](double seconds) {
      clock += seconds;
      checksPerPass.push_back(0);
    };

    auto app = makeApp();
    try {
      // Must throw; returning normally is itself a failure.
      app->waitForInstalledBundleToBecomeIdle(target);
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      EXPECT_EQ(*error.record()->stringValue("process_cleanup_error"), c.error);
    }
    // Each pass made exactly one running check. 31 passes means 30 sleeps.
    EXPECT_EQ(checksPerPass, std::vector<int>(c.passes, 1));
    std::vector<std::string> expected = {"15 1001@0", "15 1002@0", "15 1003@0"};
    // Only the long case lives long enough for the forced kill, sent to all three helpers at 4.0
    // s.
    if (c.passes > 20) {
      for (const char* kill : {"9 1001@40", "9 1002@40", "9 1003@40"}) expected.push_back(kill);
    }
    EXPECT_EQ(events, expected);
  }
}

}  // namespace
}  // namespace vumo::installer
