// End-to-end runs of the built installer program against a temporary root: its own bundle with
// the payload, a stand-in /Applications and home, the simulated disk-image tool listing the
// installer's disk image, and a loopback collector in place of the analytics service. What the
// user would see comes from the simulated window's trace. The program, and the copies of the
// application that run beside it, run as an ordinary account that owns the temporary root, as
// they run for the people who install the application: one of the test's own, since the program
// judges every process of its user.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "binary_plist.h"
#include "costly_plists.h"
#include "deep_tree.h"
#include "gtest/gtest.h"
#include "injected_failure.h"
#include "loopback_http_server.h"
#include "ordinary_user.h"
#include "temp_dir.h"
#include "text_files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vumo::testing::LoopbackHttpServer;
using vumo::testing::TempDir;

constexpr const char* kDownloadId = "0c0123456789abcdef0123456789abcdef";
constexpr const char* kCollectorOrigin = "https://analytics.vumo.app";

using vumo::testing::readText;
using vumo::testing::writeText;

std::string plistEntry(const std::string& key, const std::string& value) {
  return "\t<key>" + key + "</key>\n\t<string>" + value + "</string>\n";
}

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body +
         "</dict>\n</plist>\n";
}

// Sets or clears a file's immutable flag; false when the file system or the user cannot.
bool setImmutable(const std::string& path, bool immutable) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return done;
}

// A pid that no process can have: pids stay below the kernel's pid_max.
std::string neverAlivePid() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  long max = 0;
  in >> max;
  return std::to_string(max > 0 ? max : 4'194'304);
}

std::string processExecutable(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

bool processExecutableIs(pid_t pid, const std::string& path) {
  return processExecutable(pid) == path;
}

// Starts `argv` as the ordinary account (as the test's own account with `asTheTest`), in a
// process group of its own (so that whatever it starts in turn ends with it); the process id, or
// -1.
pid_t spawnAsOrdinaryUser(const std::vector<std::string>& argv, char* const* envp,
                          const posix_spawn_file_actions_t* actions = nullptr,
                          bool asTheTest = false) {
  std::vector<std::string> words;
  if (!asTheTest) words = vumo::testing::ordinaryUserPrefix(vumo::testing::privateOrdinaryUid());
  words.insert(words.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (std::string& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, args[0], actions, &attributes, args.data(), envp);
  posix_spawnattr_destroy(&attributes);
  return error == 0 ? pid : -1;
}

struct Event {
  std::string name;
  json params;
};

class InstallerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(applications_);
    fs::create_directories(home_);
  }

  void TearDown() override {
    // Files made immutable must be writable again for the temporary root to go.
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(root_.path(), ec)) {
      if (entry.is_regular_file(ec) && !entry.is_symlink(ec)) {
        setImmutable(entry.path().string(), false);
      }
    }
    stopOpenedApps();
    endInstaller();
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // The running copies of the target that the installer opened (they are nobody's children):
  // processes started from inside the temporary root, other than the installer and the test's.
  std::vector<pid_t> openedApps() const {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (pid == installer_ ||
          std::find(children_.begin(), children_.end(), pid) != children_.end()) {
        continue;
      }
      if (processExecutable(pid).rfind(root_.path() + "/", 0) == 0) pids.push_back(pid);
    }
    return pids;
  }

  // Ends the program and whatever runs it (a tracer, a limit setter) at once.
  void endInstaller() {
    if (installer_ <= 0) return;
    kill(-installer_, SIGKILL);
    waitpid(installer_, nullptr, 0);
    installer_ = -1;
  }

  void stopOpenedApps() {
    for (pid_t pid : openedApps()) kill(pid, SIGKILL);
    EXPECT_TRUE(waitFor([&] { return openedApps().empty(); }));
  }

  // Waits until the installed copy has been started from its place in the Applications folder.
  bool installedCopyRuns() const {
    return waitFor([&] {
      for (pid_t pid : openedApps()) {
        if (processExecutableIs(pid, applications_ + "/Vumo.app/Contents/MacOS/Vumo")) return true;
      }
      return false;
    });
  }

  // An application bundle with the target's identifier; its Resources/version.txt tells copies
  // apart. Without a version its Info.plist has no short version.
  void makeApp(const std::string& bundle, const std::optional<std::string>& version) {
    std::string body = plistEntry("CFBundleIdentifier", bundleIdentifier_) +
                       plistEntry("CFBundleExecutable", "Vumo") +
                       plistEntry("CFBundleVersion", "1");
    if (version) body += plistEntry("CFBundleShortVersionString", *version);
    writeText(bundle + "/Contents/Info.plist", plist(body));
    writeText(bundle + "/Contents/Resources/version.txt", version.value_or("none"));
    fs::create_directories(bundle + "/Contents/MacOS");
    fs::copy_file(VUMO_INSTALLER_APP_FIXTURE, bundle + "/Contents/MacOS/Vumo");
    fs::create_directories(bundle + "/Contents/Helpers");
    fs::copy_file(VUMO_INSTALLER_APP_FIXTURE, bundle + "/Contents/Helpers/vumo-helper");
  }

  void makeInstaller(const std::optional<std::string>& payloadVersion, bool telemetry = true) {
    const std::string contents = installerBundle_ + "/Contents";
    std::string body = plistEntry("CFBundleIdentifier", "app.vumo.e2e.installer") +
                       plistEntry("CFBundleExecutable", "VumoInstaller") +
                       plistEntry("CFBundleShortVersionString", "9.9.9") +
                       plistEntry("VumoTargetAppName", "Vumo.app") +
                       plistEntry("VumoTargetBundleIdentifier", bundleIdentifier_) +
                       plistEntry("VumoInstallerLockPath", lockPath_) +
                       plistEntry("VumoAttributionDirName", "Vumo") +
                       "\t<key>VumoInstallerTelemetryEnabled</key>\n\t<" +
                       (telemetry ? "true" : "false") + "/>\n";
    writeText(contents + "/Info.plist", plist(body));
    fs::create_directories(contents + "/MacOS");
    fs::copy_file(VUMO_INSTALLER_PROGRAM, contents + "/MacOS/VumoInstaller");
    fs::copy(VUMO_INSTALLER_RESOURCES, contents + "/Resources", fs::copy_options::recursive);
    makeApp(contents + "/Helpers/Vumo.app", payloadVersion);
  }

  // Gives the temporary root to the account the program runs as, but for `foreign_`.
  void handRootToTheUser() {
    vumo::testing::handToOrdinaryUser(root_.path(), foreign_, vumo::testing::privateOrdinaryUid());
  }

  // Starts a copy of the fixture, named `name`, that hides its executable from the installing
  // user it runs as: it makes itself not dumpable (`args` ending in "--not-dumpable"), or its
  // file carries a capability (`capability`), as agents and keyring daemons do. Waits until it
  // runs as `command` (its command name) and its executable is hidden.
  pid_t startHiddenProcess(const std::string& name, const std::vector<std::string>& args,
                           const std::string& command, const std::string& capability = "") {
    const std::string folder = root_ / "elsewhere";
    const std::string executable = folder + "/" + name;
    fs::create_directories(folder);
    fs::copy_file(VUMO_INSTALLER_APP_FIXTURE, executable, fs::copy_options::overwrite_existing);
    handRootToTheUser();
    if (!capability.empty()) {
      // Kept the test's: giving the file away would drop its capability.
      foreign_.insert(folder);
      foreign_.insert(executable);
      lchown(folder.c_str(), 0, 0);
      lchown(executable.c_str(), 0, 0);
      EXPECT_EQ(std::system(("/usr/sbin/setcap " + capability + " '" + executable + "'").c_str()),
                0);
    }
    std::vector<std::string> argv = {executable};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = spawnAsOrdinaryUser(argv, environ);
    EXPECT_GT(pid, 0);
    children_.push_back(pid);
    const std::string proc = "/proc/" + std::to_string(pid);
    EXPECT_TRUE(waitFor([&] {
      return readText(proc + "/comm") == command + "\n" &&
             vumo::testing::runAsOrdinaryUser(
                 [&] {
                   char target[16];
                   return readlink((proc + "/exe").c_str(), target, sizeof target) < 0 &&
                          errno == EACCES;
                 },
                 vumo::testing::privateOrdinaryUid());
    })) << readText(proc + "/comm");
    return pid;
  }

  // Starts a copy of the fixture at `executable` as the installing user and waits until it runs
  // from there.
  pid_t startProcess(const std::string& executable) {
    handRootToTheUser();
    const pid_t pid = spawnAsOrdinaryUser({executable}, environ);
    EXPECT_GT(pid, 0);
    children_.push_back(pid);
    EXPECT_TRUE(waitFor([&] { return processExecutableIs(pid, executable); }));
    return pid;
  }

  void launch() {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      size_t equals = entry.find('=');
      if (equals == std::string::npos || entry.rfind("VUMO_SIM_", 0) == 0) continue;
      env[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    env["LANGUAGE"] = "en";
    env["VUMO_SIM_HOME"] = home_;
    env["VUMO_SIM_APPLICATIONS_DIR"] = applications_;
    env["VUMO_SIM_UI_LOG"] = uiLog_;
    env["VUMO_SIM_HTTP_ROUTES"] =
        std::string(kCollectorOrigin) + "=http://127.0.0.1:" + std::to_string(collector_.port());
    // The listing's text, unless the case gives a file for it (the text would win).
    if (!extraEnvironment_.count("VUMO_SIM_HDIUTIL_INFO_PLIST_FILE")) {
      env["VUMO_SIM_HDIUTIL_INFO_PLIST"] = diskImageListing();
    }
    for (const auto& [name, value] : extraEnvironment_) env[name] = value;

    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    handRootToTheUser();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrLog_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv = launchPrefix_;
    argv.push_back(installerBundle_ + "/Contents/MacOS/VumoInstaller");
    installer_ = spawnAsOrdinaryUser(argv, envp.data(), &actions, asTheTest_);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_GT(installer_, 0);
  }

  // The listing names the image whose volume holds the installer.
  std::string diskImageListing() const {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>images</key>\n<array>\n<dict>\n<key>image-path</key>\n<string>" +
           listedImagePath_ +
           "</string>\n<key>system-entities</key>\n<array>\n<dict>\n<key>mount-point</key>\n"
           "<string>" +
           volume_ + "</string>\n</dict>\n</array>\n</dict>\n</array>\n</dict>\n</plist>\n";
  }

  static bool waitFor(const std::function<bool()>& condition,
                      std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // The program's exit status once it has ended by itself.
  std::optional<int> waitForExit() {
    int status = 0;
    std::optional<int> code;
    waitFor([&] {
      pid_t done = waitpid(installer_, &status, WNOHANG);
      if (done != installer_) return false;
      installer_ = -1;
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    });
    return code;
  }

  std::vector<std::string> uiLines() const {
    std::vector<std::string> lines;
    std::istringstream in(readText(uiLog_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  bool uiShows(const std::string& line) const {
    for (const auto& l : uiLines()) {
      if (l == line) return true;
    }
    return false;
  }

  // Waits for a program that stays open: the final status shown, the lock gone and the events
  // received.
  void waitForEndState(const std::string& status, size_t events) {
    EXPECT_TRUE(waitFor([&] {
      return uiShows(status) && !fs::exists(lockPath_) && collector_.requests().size() >= events;
    })) << readText(uiLog_)
        << readText(stderrLog_);
  }

  // Waits for a run that failed: the failure shown, the lock gone and the events received.
  void waitForFailedEnd(size_t events) {
    EXPECT_TRUE(waitFor([&] {
      const std::vector<std::string> lines = uiLines();
      return !fs::exists(lockPath_) && collector_.requests().size() >= events && !lines.empty() &&
             lines.back().rfind("status Installation failed: ", 0) == 0;
    })) << readText(uiLog_)
        << readText(stderrLog_);
  }

  std::vector<Event> events() const {
    std::vector<Event> out;
    for (const auto& request : collector_.requests()) {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.path, "/list");
      EXPECT_EQ(request.headers.at("content-type"), "application/json");
      json body = json::parse(request.body);
      const json& event = body.at(0).at("events").at(0);
      out.push_back({event.at("event").get<std::string>(),
                     json::parse(event.at("params").get<std::string>())});
    }
    std::sort(out.begin(), out.end(), [](const Event& a, const Event& b) {
      return a.params.value("event_id", "") < b.params.value("event_id", "") ||
             (a.params.value("event_id", "") == b.params.value("event_id", "") && a.name < b.name);
    });
    return out;
  }

  std::set<std::string> eventNames() const {
    std::set<std::string> names;
    for (const auto& e : events()) names.insert(e.name);
    return names;
  }

  std::set<json> attemptIds() const {
    std::set<json> ids;
    for (const Event& e : events()) ids.insert(e.params["install_attempt_id"]);
    return ids;
  }

  // The events of the runs since `earlier` was taken.
  std::vector<Event> eventsSince(const std::set<json>& earlier) const {
    std::vector<Event> out;
    for (Event& e : events()) {
      if (!earlier.count(e.params["install_attempt_id"])) out.push_back(std::move(e));
    }
    return out;
  }

  Event eventNamed(const std::string& name) const {
    for (auto& e : events()) {
      if (e.name == name) return e;
    }
    ADD_FAILURE() << "no event " << name;
    return {name, json::object()};
  }

  std::set<std::string> entries(const std::string& dir) const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // A run that ended by itself with the payload's copy alone in the Applications folder and the
  // lock released.
  void expectEndedWithTheCopyInstalled() {
    ASSERT_EQ(waitForExit(), 0) << readText(stderrLog_);
    stopOpenedApps();
    EXPECT_EQ(installedVersion(), "2.0.0");
    EXPECT_EQ(entries(applications_), (std::set<std::string>{"Vumo.app"}));
    EXPECT_FALSE(fs::exists(lockPath_));
  }

  // A new installer for `version` on the volume (`prepare` may change its payload), run to its
  // end with that version installed.
  void installVersion(const std::string& version,
                      const std::function<void(const std::string& payload)>& prepare = {}) {
    fs::remove_all(volume_);
    makeInstaller(version);
    if (prepare) prepare(installerBundle_ + "/Contents/Helpers/Vumo.app");
    launch();
    ASSERT_EQ(waitForExit(), 0) << readText(stderrLog_);
    stopOpenedApps();
    EXPECT_EQ(installedVersion(), version);
  }

  std::string installedVersion() const {
    return readText(applications_ + "/Vumo.app/Contents/Resources/version.txt");
  }

  std::optional<json> attribution() const {
    const std::string path = home_ + "/Library/Application Support/Vumo/pc-attribution.json";
    if (!fs::exists(path)) return std::nullopt;
    return json::parse(readText(path));
  }

  std::string outboxDir() const {
    return home_ + "/Library/Application Support/Vumo/installer-telemetry-outbox";
  }

  // An install whose two events the collector does not accept: both are sent and stay in the
  // outbox.
  void installKeepingBothEvents() {
    makeInstaller("2.0.0");
    launch();
    ASSERT_EQ(waitForExit(), 0) << readText(stderrLog_);

    EXPECT_EQ(installedVersion(), "2.0.0");
    ASSERT_EQ(collector_.requests().size(), 2u);
    const std::string installId = eventNamed("vumo_pell_installer_started").params["install_id"];
    EXPECT_EQ(entries(outboxDir()),
              (std::set<std::string>{installId + "-vumo_pell_installer_started.json",
                                     installId + "-vumo_pell_install_succeeded.json"}));
  }

  TempDir root_{"vumo-installer-e2e"};
  const std::string volume_ = root_ / "Volume";
  const std::string installerBundle_ = volume_ + "/VumoInstaller.app";
  const std::string applications_ = root_ / "Applications";
  const std::string home_ = root_ / "home";
  const std::string lockPath_ = root_ / "installer.lock";
  const std::string uiLog_ = root_ / "ui.log";
  const std::string stderrLog_ = root_ / "stderr.log";
  const std::string dmgPath_ = root_ / (std::string("Vumo-2.0.0-") + kDownloadId + ".dmg");
  // The image path as the disk-image tool lists it.
  std::string listedImagePath_ = dmgPath_;
  // Unique per test process, so that parallel runs never see each other's running copies.
  const std::string bundleIdentifier_ = "app.vumo.e2e.t" + std::to_string(getpid());
  std::map<std::string, std::string> extraEnvironment_;
  // Items in the temporary root that stay the test's own: another account's, for the program.
  std::set<std::string> foreign_;
  // Words before the program's path, once it runs as the installing user.
  std::vector<std::string> launchPrefix_;
  // The program runs as the test's own account (root on CI), not as an ordinary one.
  bool asTheTest_ = false;
  // What the collector answers; the server's threads read it while the test may set it.
  void setCollectorReply(LoopbackHttpServer::Reply reply) {
    std::lock_guard<std::mutex> lock(collectorReplyMutex_);
    collectorReply_ = std::move(reply);
  }
  std::mutex collectorReplyMutex_;
  LoopbackHttpServer::Reply collectorReply_{200, R"({"e":0})"};
  LoopbackHttpServer collector_{[this](const LoopbackHttpServer::Request&) {
    std::lock_guard<std::mutex> lock(collectorReplyMutex_);
    return collectorReply_;
  }};
  pid_t installer_ = -1;
  std::vector<pid_t> children_;
};

TEST_F(InstallerProgramTest, FreshInstallCopiesOpensAndReports) {
  makeInstaller("2.0.0");
  // Leftovers of earlier installers: only the numbered staging copy is theirs to remove.
  for (const char* name :
       {".Vumo.app.installing-123", ".Vumo.app.installing-12a", ".Vumo.app.installing-"}) {
    fs::create_directories(applications_ + "/" + name + "/Contents");
  }
  launch();
  ASSERT_EQ(waitForExit(), 0) << readText(stderrLog_);

  EXPECT_EQ(installedVersion(), "2.0.0");
  struct stat installed {};
  ASSERT_EQ(lstat((applications_ + "/Vumo.app").c_str(), &installed), 0);
  EXPECT_EQ(installed.st_uid, vumo::testing::privateOrdinaryUid());
  EXPECT_TRUE(installedCopyRuns());
  EXPECT_EQ(entries(applications_), (std::set<std::string>{"Vumo.app", ".Vumo.app.installing-12a",
                                                           ".Vumo.app.installing-"}));
  EXPECT_FALSE(fs::exists(lockPath_));

  const std::vector<std::string> expectedUi = {
      "activation-policy regular",
      "window title=Vumo Installer size=420x190",
      "status Installing Vumo…",
      "spinner start",
      "activate",
      "status Vumo has been installed. Opening…",
      "open " + applications_ + "/Vumo.app",
      "terminate",
  };
  EXPECT_EQ(uiLines(), expectedUi);

  ASSERT_EQ(eventNames(),
            (std::set<std::string>{"vumo_pell_installer_started", "vumo_pell_install_succeeded"}));
  Event started = eventNamed("vumo_pell_installer_started");
  Event succeeded = eventNamed("vumo_pell_install_succeeded");
  EXPECT_EQ(started.params["install_type"], "new");
  EXPECT_EQ(started.params["download_id"], kDownloadId);
  EXPECT_EQ(started.params["version"], "9.9.9");
  EXPECT_EQ(succeeded.params["attribution_persisted"], true);
  const std::string installId = started.params["install_id"];
  EXPECT_EQ(installId.size(), 36u);
  EXPECT_EQ(installId.find_first_not_of("0123456789abcdef-"), std::string::npos) << installId;
  EXPECT_EQ(succeeded.params["install_id"], installId);

  std::optional<json> record = attribution();
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["install_id"], installId);
  EXPECT_EQ((*record)["download_id"], kDownloadId);
  EXPECT_EQ((*record)["source_filename"], fs::path(dmgPath_).filename().string());
  EXPECT_EQ((*record)["is_new_install"], true);
  // Accepted events leave nothing in the outbox.
  EXPECT_TRUE(entries(outboxDir()).empty());
}

TEST_F(InstallerProgramTest, TypeFollowsTheInstalledCopyAndTheOldCopyIsReplaced) {
  struct Case {
    std::string installed;
    std::string startedEvent;
    std::string type;
  };
  for (const Case& c : {Case{"1.0.0", "vumo_pell_upgrade_installer_started", "upgrade"},
                        Case{"2.0.0", "vumo_pell_installer_started", "overwrite"},
                        Case{"3.0.0", "vumo_pell_installer_started", "overwrite"}}) {
    SCOPED_TRACE(c.installed);
    fs::remove_all(applications_);
    fs::remove_all(root_ / "Volume");
    fs::remove(uiLog_);
    makeApp(applications_ + "/Vumo.app", c.installed);
    makeInstaller("2.0.0");
    const std::set<json> earlier = attemptIds();
    launch();
    expectEndedWithTheCopyInstalled();
    const std::vector<Event> fresh = eventsSince(earlier);
    ASSERT_EQ(fresh.size(), 2u);
    for (const Event& e : fresh) EXPECT_EQ(e.params["install_type"], c.type);
    EXPECT_TRUE(fresh[0].name == c.startedEvent || fresh[1].name == c.startedEvent);
  }
}

// Trees deeper than any call stack: the payload's is copied, the old copy's removed.
TEST_F(InstallerProgramTest, DeepTreesAreCopiedAndRemoved) {
  makeApp(applications_ + "/Vumo.app", "1.0.0");
  vumo::testing::makeDeepTree(applications_ + "/Vumo.app/Contents/Resources/deep", "old");
  makeInstaller("2.0.0");
  const std::string bottom = vumo::testing::makeDeepTree(
      installerBundle_ + "/Contents/Helpers/Vumo.app/Contents/Resources/deep", "new");
  launch();
  ASSERT_EQ(waitForExit(), 0) << readText(stderrLog_);
  EXPECT_EQ(installedVersion(), "2.0.0");
  EXPECT_EQ(readText(applications_ + "/Vumo.app/Contents/Resources/deep/" + bottom), "new");
  EXPECT_EQ(entries(applications_), (std::set<std::string>{"Vumo.app"}));
  EXPECT_FALSE(fs::exists(lockPath_));
}

// A pipe holds no data an application could need: the copy refuses it and says which it is.
TEST_F(InstallerProgramTest, APipeInThePayloadFailsTheCopyByName) {
  makeInstaller("2.0.0");
  ASSERT_EQ(
      mkfifo((installerBundle_ + "/Contents/Helpers/Vumo.app/Contents/Resources/pipe").c_str(),
             0644),
      0);
  launch();
  waitForFailedEnd(2);
  EXPECT_NE(readText(stderrLog_)
                .find("[VumoInstaller] install failed domain=NSCocoaErrorDomain "
                      "code=256 description=The file \u201cpipe\u201d "
                      "couldn\u2019t be opened."),
            std::string::npos)
      << readText(stderrLog_);
  EXPECT_EQ(eventNamed("vumo_pell_install_failed").params["failure_stage"], "copy");
  EXPECT_TRUE(entries(applications_).empty());
}

TEST_F(InstallerProgramTest, RunningCopyQuitsAfterRetry) {
  makeApp(applications_ + "/Vumo.app", "1.0.0");
  makeInstaller("2.0.0");
  extraEnvironment_["VUMO_SIM_ALERT_RESPONSES"] = "1000";
  const pid_t running = startProcess(applications_ + "/Vumo.app/Contents/MacOS/Vumo");
  launch();
  // The user quits the running copy after pressing Retry once.
  ASSERT_TRUE(waitFor([&] { return uiShows("alert response=1000"); })) << readText(stderrLog_);
  kill(running, SIGKILL);
  waitpid(running, nullptr, 0);
  children_.clear();
  ASSERT_EQ(waitForExit(), 0) << readText(stderrLog_);

  EXPECT_EQ(installedVersion(), "2.0.0");
  const std::vector<std::string> ui = uiLines();
  const std::vector<std::string> prompt = {
      "spinner stop",
      "status Quit Vumo to continue installation.",
      "activate",
      "alert message=Vumo Is Running informative=Quit Vumo, then continue the installation. "
      "buttons=Retry|Cancel",
      "alert response=1000",
  };
  EXPECT_NE(std::search(ui.begin(), ui.end(), prompt.begin(), prompt.end()), ui.end());
  const std::vector<std::string> resumed = {"status Installing Vumo…", "spinner start",
                                            "status Vumo has been installed. Opening…"};
  EXPECT_NE(std::search(ui.begin(), ui.end(), resumed.begin(), resumed.end()), ui.end());
  EXPECT_EQ(eventNames(), (std::set<std::string>{"vumo_pell_upgrade_installer_started",
                                                 "vumo_pell_upgrade_install_succeeded"}));
}

TEST_F(InstallerProgramTest, CancelInThePromptLeavesTheRunningCopy) {
  makeApp(applications_ + "/Vumo.app", "1.0.0");
  makeInstaller("2.0.0");
  extraEnvironment_["VUMO_SIM_ALERT_RESPONSES"] = "1001";
  const pid_t running = startProcess(applications_ + "/Vumo.app/Contents/MacOS/Vumo");
  launch();
  waitForEndState("status Installation cancelled: Vumo is still running.", 2);

  EXPECT_EQ(installedVersion(), "1.0.0");
  EXPECT_EQ(kill(running, 0), 0);
  EXPECT_EQ(eventNames(), (std::set<std::string>{"vumo_pell_upgrade_installer_started",
                                                 "vumo_pell_upgrade_install_cancelled"}));
  EXPECT_EQ(eventNamed("vumo_pell_upgrade_install_cancelled").params["cancel_reason"],
            "running_app");
  EXPECT_EQ(uiLines().back(), "status Installation cancelled: Vumo is still running.");
  EXPECT_FALSE(attribution());
}

TEST_F(InstallerProgramTest, HelperAndCompanionOfTheInstalledCopyAreTerminated) {
  makeApp(applications_ + "/Vumo.app", "1.0.0");
  makeInstaller("2.0.0");
  const pid_t helper = startProcess(applications_ + "/Vumo.app/Contents/Helpers/vumo-helper");
  // The TabRelay companion in the home; it does not listen, so no version is saved for it.
  const std::string companion = home_ + "/.vumo-tabrelay/bin/vumo-tabrelay";
  fs::create_directories(fs::path(companion).parent_path());
  fs::copy_file(VUMO_INSTALLER_APP_FIXTURE, companion);
  const pid_t tabrelay = startProcess(companion);
  launch();
  ASSERT_EQ(waitForExit(), 0) << readText(stderrLog_);

  for (pid_t pid : {helper, tabrelay}) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WNOHANG), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  }
  children_.clear();
  EXPECT_EQ(installedVersion(), "2.0.0");
  EXPECT_FALSE(fs::exists(home_ + "/.vumo-tabrelay/bin/vumo-tabrelay.upgraded-version"));
  // Neither is an application: no prompt.
  for (const auto& line : uiLines()) EXPECT_EQ(line.rfind("alert", 0), std::string::npos);
}

// A process of the user that cannot be looked at closely is never taken for another user's, nor
// for what it calls itself: the cleanup fails, nothing is signalled and the installed copy stays.
// Under strace its /proc entries refuse the installer as they refuse an installer run by the user
// when the process is not dumpable, or runs under another security label.
TEST_F(InstallerProgramTest, ProcessesThatCannotBeReadFailTheCleanup) {
  struct Case {
    const char* name;
    bool forged;  // runs another executable under the helper's path as its first argument
    std::vector<std::string> unreadable;  // its entries in /proc
    std::string reason;                   // <pid> stands for its pid
  };
  const Case cases[] = {
      {"another program calling itself the helper",
       true,
       {"exe"},
       "proc_pidpath pid=<pid> errno=13"},
      {"a helper whose executable and owner cannot be read",
       false,
       {"exe", "cmdline", "stat", "status"},
       "proc_pidinfo pid=<pid> errno=13"},
  };
  makeApp(applications_ + "/Vumo.app", "1.0.0");
  const std::string helper = applications_ + "/Vumo.app/Contents/Helpers/vumo-helper";
  const std::string elsewhere = root_ / "elsewhere/vumo-helper";
  fs::create_directories(fs::path(elsewhere).parent_path());
  fs::copy_file(VUMO_INSTALLER_APP_FIXTURE, elsewhere);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(volume_);
    fs::remove(uiLog_);
    makeInstaller("2.0.0");
    const std::set<json> earlier = attemptIds();
    const size_t requests = collector_.requests().size();
    pid_t pid = -1;
    if (c.forged) {
      handRootToTheUser();
      pid = spawnAsOrdinaryUser({elsewhere, "--exec-as", helper}, environ);
      ASSERT_GT(pid, 0);
      children_.push_back(pid);
      ASSERT_TRUE(waitFor(
          [&] { return readText("/proc/" + std::to_string(pid) + "/cmdline") == helper + '\0'; }));
    } else {
      pid = startProcess(helper);
    }
    launchPrefix_ = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null"};
    for (const std::string& entry : c.unreadable) {
      launchPrefix_.insert(launchPrefix_.end(),
                           {"-P", "/proc/" + std::to_string(pid) + "/" + entry});
    }
    launchPrefix_.insert(launchPrefix_.end(),
                         {"-e", "trace=%file", "-e", "inject=%file:error=EACCES", "--"});
    launch();
    waitForFailedEnd(requests + 2);

    std::string reason = c.reason;
    reason.replace(reason.find("<pid>"), 5, std::to_string(pid));
    EXPECT_NE(readText(stderrLog_).find("process_cleanup_error=\"" + reason + "\""),
              std::string::npos)
        << readText(stderrLog_);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "signalled";
    EXPECT_EQ(installedVersion(), "1.0.0");
    EXPECT_EQ(uiLines().back(),
              "status Installation failed: Vumo still has background processes running. "
              "Installation was stopped to protect the existing app. Try again later, or "
              "restart your Mac and reinstall.");
    std::map<std::string, json> run;
    for (const Event& e : eventsSince(earlier)) run[e.name] = e.params;
    ASSERT_EQ(run.size(), 2u);
    EXPECT_EQ(run["vumo_pell_upgrade_install_failed"]["failure_stage"], "process_cleanup");
    endInstaller();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    children_.clear();
  }
}

// Many ordinary programs hide their executable from their own user. One whose names could not
// be those of a program of the application is passed over: the upgrade goes on beside it and it
// is never signalled.
TEST_F(InstallerProgramTest, HiddenProcessesOfOtherProgramsNeverHoldAnUpgrade) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> args;
    std::string capability;
  };
  const Case cases[] = {
      {"an agent that is not dumpable", "agent", {"--not-dumpable"}, ""},
      {"a daemon with a file capability", "keyring-daemon", {}, "cap_ipc_lock+ep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.capability.empty() && !vumo::testing::runningAsRoot()) continue;  // setcap needs root
    fs::remove_all(applications_);
    fs::remove_all(volume_);
    makeApp(applications_ + "/Vumo.app", "1.0.0");
    makeInstaller("2.0.0");
    const pid_t pid = startHiddenProcess(c.file, c.args, c.file, c.capability);
    launch();
    expectEndedWithTheCopyInstalled();
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "signalled";
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    children_.clear();
  }
}

// One whose command name or first argument could name a program of the application may be it:
// the cleanup fails, nothing is signalled and the installed copy stays.
TEST_F(InstallerProgramTest, HiddenProcessesThatMayBeTheAppFailTheCleanup) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> args;
    std::string command;
  };
  const Case cases[] = {
      {"named as the application's executable", "Vumo", {"--not-dumpable"}, "Vumo"},
      {"calling itself the application's executable",
       "agent",
       {"--exec-as", "/somewhere/Vumo", "--not-dumpable"},
       "exe"},
      {"named as a program that only the new version has",
       "vumo-updater",
       {"--not-dumpable"},
       "vumo-updater"},
  };
  makeApp(applications_ + "/Vumo.app", "1.0.0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(volume_);
    makeInstaller("2.0.0");
    fs::copy_file(VUMO_INSTALLER_APP_FIXTURE,
                  installerBundle_ + "/Contents/Helpers/Vumo.app/Contents/MacOS/vumo-updater");
    const size_t requests = collector_.requests().size();
    const pid_t pid = startHiddenProcess(c.file, c.args, c.command);
    launch();
    waitForFailedEnd(requests + 2);
    EXPECT_NE(readText(stderrLog_)
                  .find("process_cleanup_error=\"proc_pidpath pid=" + std::to_string(pid) +
                        " errno=13\""),
              std::string::npos)
        << readText(stderrLog_);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "signalled";
    EXPECT_EQ(installedVersion(), "1.0.0");
    endInstaller();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    children_.clear();
  }
}

// As root the program reads every process but one that a sandbox hides even from root, as this
// machine's first process: that one runs no program of the application, and the install goes on.
TEST_F(InstallerProgramTest, RootInstallsBesideAFirstProcessItCannotRead) {
  if (!vumo::testing::runningAsRoot()) GTEST_SKIP() << "needs root";
  asTheTest_ = true;
  makeApp(applications_ + "/Vumo.app", "1.0.0");
  makeInstaller("2.0.0");
  launch();
  expectEndedWithTheCopyInstalled();
}

TEST_F(InstallerProgramTest, AnotherInstallerHoldsTheLock) {
  makeInstaller("2.0.0");
  const std::string owner = std::to_string(getpid());
  writeText(lockPath_, owner);
  launch();
  EXPECT_TRUE(waitFor([&] {
    return uiShows("status Vumo is already being installed. Please wait…");
  })) << readText(stderrLog_);

  EXPECT_EQ(uiLines().back(), "status Vumo is already being installed. Please wait…");
  EXPECT_EQ(readText(lockPath_), owner);
  EXPECT_FALSE(fs::exists(applications_ + "/Vumo.app"));
  EXPECT_TRUE(collector_.requests().empty());
  EXPECT_EQ(readText(stderrLog_), "");
}

TEST_F(InstallerProgramTest, PayloadWithoutVersionFails) {
  makeInstaller(std::nullopt);
  launch();
  waitForEndState(
      "status Installation failed: The installer package is missing Vumo version information.", 2);

  EXPECT_FALSE(fs::exists(applications_ + "/Vumo.app"));
  ASSERT_EQ(eventNames(),
            (std::set<std::string>{"vumo_pell_installer_started", "vumo_pell_install_failed"}));
  EXPECT_FALSE(eventNamed("vumo_pell_installer_started").params.contains("download_id"));
  json failed = eventNamed("vumo_pell_install_failed").params;
  EXPECT_EQ(failed["failure_stage"], "read_payload");
  EXPECT_EQ(failed["error_code"], "payload_version_missing");
  EXPECT_NE(
      readText(stderrLog_).find("[VumoInstaller] install failed domain=VumoInstaller code=1 "),
      std::string::npos)
      << readText(stderrLog_);
  EXPECT_EQ(uiLines().back(),
            "status Installation failed: The installer package is missing Vumo version "
            "information.");
}

// An Info.plist that is no real file never holds the installer with its lock taken: the installed
// copy's reads as no version and the copy is replaced; the payload's fails the install as a
// payload without a version does.
TEST_F(InstallerProgramTest, InfoPlistThatIsNoRealFileNeverHoldsTheInstaller) {
  for (bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link to /dev/zero");
    fs::remove_all(applications_);
    fs::remove_all(volume_);
    makeApp(applications_ + "/Vumo.app", "1.0.0");
    const std::string info = applications_ + "/Vumo.app/Contents/Info.plist";
    fs::remove(info);
    ASSERT_EQ(fifo ? ::mkfifo(info.c_str(), 0600) : ::symlink("/dev/zero", info.c_str()), 0);
    makeInstaller("2.0.0");
    launch();
    expectEndedWithTheCopyInstalled();
  }

  fs::remove_all(applications_);
  fs::remove_all(volume_);
  fs::remove(uiLog_);
  fs::create_directories(applications_);
  makeInstaller("2.0.0");
  const std::string payloadInfo =
      installerBundle_ + "/Contents/Helpers/Vumo.app/Contents/Info.plist";
  fs::remove(payloadInfo);
  ASSERT_EQ(::mkfifo(payloadInfo.c_str(), 0600), 0);
  const size_t before = collector_.requests().size();
  launch();
  waitForEndState(
      "status Installation failed: The installer package is missing Vumo version information.",
      before + 2);
  EXPECT_FALSE(fs::exists(applications_ + "/Vumo.app"));
}

// Other applications of the user whose Info.plist holds a NUL inside a text (XML, or a binary
// UTF-16 key) are no running copy, and reading their lists never ends the installer.
TEST_F(InstallerProgramTest, OtherApplicationsWithANulInTheirInfoPlistAreSkipped) {
  using namespace std::string_literals;
  namespace bplist = vumo::testing::bplist;
  const std::string other = "app.vumo.e2e.other";
  const std::string lists[] = {
      plist(plistEntry("CFBundleIdentifier", other) + plistEntry("CFBundleName", "Other\0App"s)),
      bplist::list({bplist::dictionary({{1, 2}, {3, 4}}), bplist::ascii("CFBundleIdentifier"),
                    bplist::ascii(other), bplist::utf16(u"Name\0"s), bplist::ascii("Other")}),
  };
  int index = 0;
  for (const std::string& list : lists) {
    const std::string bundle = root_ / ("Other" + std::to_string(index++) + ".app");
    writeText(bundle + "/Contents/Info.plist", list);
    fs::create_directories(bundle + "/Contents/MacOS");
    fs::copy_file(VUMO_INSTALLER_APP_FIXTURE, bundle + "/Contents/MacOS/Other");
    startProcess(bundle + "/Contents/MacOS/Other");
  }
  makeInstaller("2.0.0");
  launch();
  const std::optional<int> exit = waitForExit();
  // Gone before anything here looks at running applications again.
  for (pid_t pid : children_) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  children_.clear();
  ASSERT_EQ(exit, 0) << readText(stderrLog_);
  EXPECT_EQ(installedVersion(), "2.0.0");
  for (const auto& line : uiLines()) EXPECT_EQ(line.rfind("alert", 0), std::string::npos);
}

// Property lists of under 1.3 MB that would cost the installer far more than their size, in each
// place it reads one: another running application's Info.plist, its own user defaults, the
// disk-image listing and its localisation table. Every run installs, and leaves user defaults
// that the next run reads.
TEST_F(InstallerProgramTest, CostlyPropertyListsNeverHoldTheInstaller) {
  namespace costly = vumo::testing::costly;
  const std::vector<std::string> colliding = costly::collidingKeys(40000);
  const std::pair<std::string, std::string> storedId{"vumoInstallerTelemetryWebId",
                                                     "1234567890123456789"};
  const std::string defaults = home_ + "/Library/Preferences/app.vumo.e2e.installer.plist";
  const std::string other = root_ / "Other.app";
  struct Case {
    const char* place;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a running application's Info.plist",
       [&] {
         writeText(
             other + "/Contents/Info.plist",
             costly::xmlDictionary({{"CFBundleIdentifier", "app.vumo.e2e.other"}}, colliding));
         fs::create_directories(other + "/Contents/MacOS");
         fs::copy_file(VUMO_INSTALLER_APP_FIXTURE, other + "/Contents/MacOS/Other");
         startProcess(other + "/Contents/MacOS/Other");
       }},
      {"user defaults of colliding keys",
       [&] { writeText(defaults, costly::binaryDictionary({storedId}, colliding)); }},
      {"user defaults with a text referenced 63 times",
       [&] { writeText(defaults, costly::sharedStringDictionary({storedId}, 1000000, 63)); }},
      {"the disk-image listing",
       [&] {
         writeText(root_ / "listing.plist", costly::sharedElementListing(262141));
         extraEnvironment_["VUMO_SIM_HDIUTIL_INFO_PLIST_FILE"] = root_ / "listing.plist";
       }},
      {"the localisation table",
       [&] {
         writeText(installerBundle_ + "/Contents/Resources/en.lproj/Localizable.strings",
                   costly::xmlDictionary({}, colliding));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place);
    fs::remove_all(applications_);
    fs::remove_all(volume_);
    fs::remove_all(other);
    fs::remove(defaults);
    fs::create_directories(applications_);
    extraEnvironment_.clear();
    makeInstaller("2.0.0");
    const size_t before = collector_.requests().size();
    c.plant();
    launch();
    ASSERT_EQ(waitForExit(), 0) << readText(stderrLog_);
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    children_.clear();
    stopOpenedApps();
    EXPECT_EQ(installedVersion(), "2.0.0");
    // The web id sent is the one stored, in a file the next run reads.
    ASSERT_GT(collector_.requests().size(), before);
    const std::string webId =
        json::parse(collector_.requests().back().body).at(0).at("user").at("web_id");
    EXPECT_LE(fs::file_size(defaults), size_t{1} << 20);
    EXPECT_NE(readText(defaults).find("<string>" + webId + "</string>"), std::string::npos);
  }
}

TEST_F(InstallerProgramTest, OpeningTheInstalledCopyFails) {
  makeInstaller("2.0.0");
  extraEnvironment_["VUMO_SIM_OPEN_ERROR"] = "The application cannot be opened.";
  launch();
  waitForEndState("status Vumo has been installed. Open it manually from the Applications folder.",
                  2);

  EXPECT_EQ(installedVersion(), "2.0.0");
  EXPECT_EQ(uiLines().back(),
            "status Vumo has been installed. Open it manually from the Applications folder.");
  EXPECT_NE(readText(stderrLog_).find("[VumoInstaller] open installed app failed domain="),
            std::string::npos)
      << readText(stderrLog_);
  EXPECT_EQ(eventNames(),
            (std::set<std::string>{"vumo_pell_installer_started", "vumo_pell_install_succeeded"}));
}

TEST_F(InstallerProgramTest, TelemetryDisabledSendsNothingAndWritesNoAttribution) {
  makeInstaller("2.0.0", /*telemetry=*/false);
  launch();
  ASSERT_EQ(waitForExit(), 0) << readText(stderrLog_);

  EXPECT_EQ(installedVersion(), "2.0.0");
  EXPECT_TRUE(collector_.requests().empty());
  EXPECT_FALSE(attribution());
  // The state is still read, which makes its directory.
  EXPECT_TRUE(fs::is_directory(home_ + "/Library/Application Support/Vumo"));
  EXPECT_FALSE(fs::exists(outboxDir()));
}

TEST_F(InstallerProgramTest, RejectedEventsStayInTheOutbox) {
  setCollectorReply({500, R"({"e":1})"});
  ASSERT_NO_FATAL_FAILURE(installKeepingBothEvents());
  EXPECT_NE(readText(stderrLog_)
                .find("[VumoInstaller] telemetry event "
                      "vumo_pell_installer_started rejected: status=500"),
            std::string::npos);
}

// A collector whose answer never ends: each send is cut off at the bound and fails, and its event
// stays in the outbox.
TEST_F(InstallerProgramTest, EndlessCollectorAnswerFailsTheSendAndKeepsTheEvent) {
  setCollectorReply({.status = 200, .body = R"({"e":0})", .endless = true});
  ASSERT_NO_FATAL_FAILURE(installKeepingBothEvents());
  const std::string log = readText(stderrLog_);
  for (const char* event : {"vumo_pell_installer_started", "vumo_pell_install_succeeded"}) {
    EXPECT_NE(log.find(std::string("[VumoInstaller] telemetry event ") + event +
                       " send failed: resource exceeds maximum size"),
              std::string::npos)
        << log;
  }
  EXPECT_LT(collector_.streamedBytes(), uint64_t{64} << 20);
}

TEST_F(InstallerProgramTest, SignsOfEarlierUseMakeAnOverwrite) {
  const std::string attributionFile =
      home_ + "/Library/Application Support/Vumo/pc-attribution.json";
  struct Case {
    bool preferences;
    bool earlierRecord;
  };
  for (const Case& c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.preferences);
    fs::remove_all(home_);
    fs::remove_all(applications_);
    fs::remove_all(volume_);
    fs::create_directories(applications_);
    if (c.preferences) {
      fs::create_directories(home_ + "/Library/Application Support/vumo-basin/Preferences");
    }
    const std::string earlierText = R"({"install_id":"earlier-install","download_id":"0cdead"})";
    if (c.earlierRecord) writeText(attributionFile, earlierText);
    makeInstaller("2.0.0");
    const std::set<json> earlier = attemptIds();
    launch();
    ASSERT_EQ(waitForExit(), 0) << readText(stderrLog_);
    stopOpenedApps();

    const std::vector<Event> fresh = eventsSince(earlier);
    for (const Event& e : fresh) {
      EXPECT_EQ(e.params["install_type"], "overwrite");
      // An earlier installation's id names the acquisition; its record stays as it was.
      EXPECT_EQ(e.params["install_id"],
                c.earlierRecord ? "earlier-install" : e.params["install_attempt_id"]);
    }
    EXPECT_EQ(fresh.size(), 2u);
    if (c.earlierRecord) {
      EXPECT_EQ(json::parse(readText(attributionFile)), json::parse(earlierText));
    } else {
      EXPECT_EQ((*attribution())["is_new_install"], false);
    }
  }
}

// Links at the staging and backup paths, dangling or leading to a folder elsewhere, are removed
// before the copy; what they lead to stays.
TEST_F(InstallerProgramTest, LinksBesideTheTargetAreRemovedAndTheInstallGoesOn) {
  const std::string outside = root_ / "outside";
  for (const char* sibling : {".Vumo.app.installing", ".Vumo.app.backup"}) {
    for (const bool dangling : {true, false}) {
      SCOPED_TRACE(std::string(sibling) + (dangling ? " dangling" : " to a folder"));
      fs::remove_all(applications_);
      fs::remove_all(volume_);
      fs::remove_all(outside);
      fs::create_directories(outside + "/Contents");
      writeText(outside + "/Contents/keep.txt", "kept");
      makeApp(applications_ + "/Vumo.app", "1.0.0");
      fs::create_symlink(dangling ? root_ / "nothing" : outside, applications_ + "/" + sibling);
      makeInstaller("2.0.0");
      launch();
      ASSERT_EQ(waitForExit(), 0) << readText(stderrLog_);
      stopOpenedApps();
      EXPECT_EQ(installedVersion(), "2.0.0");
      EXPECT_EQ(entries(applications_), (std::set<std::string>{"Vumo.app"}));
      EXPECT_EQ(readText(outside + "/Contents/keep.txt"), "kept");
    }
  }
}

// A backup that cannot be deleted (one of its files is immutable) is retained by the install
// that made it, and set aside and retained again by the next, which still installs.
TEST_F(InstallerProgramTest, UndeletableBackupIsRetainedAndLaterInstallsGoOn) {
  makeApp(applications_ + "/Vumo.app", "1.0.0");
  if (!setImmutable(applications_ + "/Vumo.app/Contents/Resources/version.txt", true)) {
    GTEST_SKIP() << "cannot make a file immutable here";
  }
  const std::string retained = "[VumoInstaller] installed successfully; old backup retained at ";
  for (const std::string version : {"2.0.0", "3.0.0", "4.0.0"}) {
    SCOPED_TRACE(version);
    ASSERT_NO_FATAL_FAILURE(installVersion(version));
    const std::string log = readText(stderrLog_);
    if (version == "2.0.0") {
      EXPECT_NE(log.find(retained + applications_ + "/.Vumo.app.backup\n"), std::string::npos)
          << log;
    } else if (version == "3.0.0") {
      EXPECT_NE(log.find(retained + applications_ + "/.Vumo.app.backup-1\n"), std::string::npos)
          << log;
    } else {
      EXPECT_EQ(log.find(retained), std::string::npos) << log;
    }
  }
  EXPECT_EQ(entries(applications_), (std::set<std::string>{"Vumo.app", ".Vumo.app.backup-1"}));

  // Once it can be deleted, the next run deletes it.
  ASSERT_TRUE(
      setImmutable(applications_ + "/.Vumo.app.backup-1/Contents/Resources/version.txt", false));
  ASSERT_NO_FATAL_FAILURE(installVersion("5.0.0"));
  EXPECT_EQ(entries(applications_), (std::set<std::string>{"Vumo.app"}));
  EXPECT_EQ(readText(stderrLog_).find(retained), std::string::npos) << readText(stderrLog_);
}

// Application bundles often hold read-only files and folders, and their copies keep the modes.
// Their owner still replaces such a copy cleanly: each upgrade deletes its backup, and nothing
// is wrong with the quarantine mark that none of them carries.
TEST_F(InstallerProgramTest, ReadOnlyItemsLeaveNoBackupsAndNoWarnings) {
  auto makeReadOnlyItems = [](const std::string& app) {
    writeText(app + "/Contents/Resources/locked/strings.txt", "s");
    chmod((app + "/Contents/Resources/locked/strings.txt").c_str(), 0444);
    chmod((app + "/Contents/Resources/locked").c_str(), 0555);
  };
  makeApp(applications_ + "/Vumo.app", "1.0.0");
  makeReadOnlyItems(applications_ + "/Vumo.app");
  for (const std::string version : {"2.0.0", "3.0.0", "4.0.0"}) {
    SCOPED_TRACE(version);
    ASSERT_NO_FATAL_FAILURE(installVersion(version, makeReadOnlyItems));
    EXPECT_EQ(entries(applications_), (std::set<std::string>{"Vumo.app"}));
    EXPECT_EQ(readText(stderrLog_), "");
  }
}

// A copy that fails part way, after a read-only folder of it was complete, is taken away
// whole, and so is one that an earlier run left behind: neither blocks the next install.
TEST_F(InstallerProgramTest, AStagingCopyWithReadOnlyFoldersNeverBlocksAnInstall) {
  makeInstaller("2.0.0");
  // The copy walks the payload in its listing order: the first of two folders becomes
  // read-only, the second holds more than the file-size limit lets the copy write.
  const std::string resources = installerBundle_ + "/Contents/Helpers/Vumo.app/Contents/Resources";
  fs::create_directories(resources + "/a");
  fs::create_directories(resources + "/b");
  std::vector<std::string> order;
  for (const auto& entry : fs::directory_iterator(resources)) {
    if (entry.is_directory()) order.push_back(entry.path().string());
  }
  ASSERT_EQ(order.size(), 2u);
  writeText(order[0] + "/small.txt", "s");
  chmod(order[0].c_str(), 0555);
  writeText(order[1] + "/large.bin", std::string(size_t{2} << 20, 'x'));
  // Writing past the limit then fails (EFBIG) instead of ending the program.
  signal(SIGXFSZ, SIG_IGN);
  launchPrefix_ = {"/usr/bin/prlimit", "--fsize=1048576", "--"};
  launch();
  waitForFailedEnd(2);
  EXPECT_EQ(eventNamed("vumo_pell_install_failed").params["failure_stage"], "copy");
  EXPECT_TRUE(entries(applications_).empty());

  // A staging copy that an earlier run left, read-only folder and all, goes as well.
  const std::string leftover = applications_ + "/.Vumo.app.installing/Contents/Resources/locked";
  writeText(leftover + "/file.txt", "f");
  chmod(leftover.c_str(), 0555);
  launchPrefix_.clear();
  fs::remove(uiLog_);
  launch();
  expectEndedWithTheCopyInstalled();
}

// A payload folder that cannot be listed (a damaged disk image answers reads with EIO) or a
// copied item whose mode cannot be set fails the copy: the old application stays as it was, the
// failure is shown and reported, and the next run, where nothing fails, installs.
TEST_F(InstallerProgramTest, AFailedCallInTheCopyKeepsTheOldApplication) {
  ASSERT_EQ(system("/usr/bin/strace -V > /dev/null 2>&1"), 0) << "strace is missing";
  const std::string payload = installerBundle_ + "/Contents/Helpers/Vumo.app";
  const std::string staging = applications_ + "/.Vumo.app.installing";
  const std::vector<vumo::testing::InjectedFailure> failures = {
      {"getdents64", "EIO", payload + "/Contents/MacOS"},
      {"getdents64", "EACCES", payload + "/Contents/MacOS"},
      {"fchmod", "EPERM", staging + "/Contents/MacOS/Vumo"},
      {"fchmod", "EIO", staging + "/Contents"},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.call + " " + failure.error + " at " + failure.path);
    fs::remove_all(applications_);
    fs::remove_all(volume_);
    fs::remove(uiLog_);
    makeApp(applications_ + "/Vumo.app", "1.0.0");
    makeInstaller("2.0.0");
    const std::set<json> earlier = attemptIds();
    launchPrefix_ = failure.prefix();
    launch();
    waitForFailedEnd(collector_.requests().size() + 2);
    const std::vector<Event> fresh = eventsSince(earlier);
    ASSERT_EQ(fresh.size(), 2u);
    for (const Event& e : fresh) {
      if (e.name == "vumo_pell_install_failed") {
        EXPECT_EQ(e.params["failure_stage"], "copy");
      }
    }
    EXPECT_EQ(installedVersion(), "1.0.0");
    EXPECT_EQ(entries(applications_), (std::set<std::string>{"Vumo.app"}));
    endInstaller();

    launchPrefix_.clear();
    fs::remove(uiLog_);
    launch();
    expectEndedWithTheCopyInstalled();
  }
}

// Another account's folder under the staging name, which the user cannot remove, fails no
// install: the copy is staged under another name. Once the folder can go (its owner gave it to
// the user), a later run removes it.
TEST_F(InstallerProgramTest, AStagingNameHeldByAnotherAccountNeverFailsTheInstall) {
  if (!vumo::testing::runningAsRoot()) GTEST_SKIP() << "needs root to act as another account";
  const std::string taken = applications_ + "/.Vumo.app.installing";
  writeText(taken + "/Contents/theirs.txt", "theirs");
  foreign_ = {taken};
  makeApp(applications_ + "/Vumo.app", "1.0.0");
  ASSERT_NO_FATAL_FAILURE(installVersion("2.0.0"));
  EXPECT_EQ(entries(applications_), (std::set<std::string>{"Vumo.app", ".Vumo.app.installing"}));
  EXPECT_EQ(readText(taken + "/Contents/theirs.txt"), "theirs");

  foreign_.clear();
  ASSERT_NO_FATAL_FAILURE(installVersion("3.0.0"));
  EXPECT_EQ(entries(applications_), (std::set<std::string>{"Vumo.app"}));
}

// A link at the target that leads to a copy that was deleted is no installed copy: the install
// is a fresh one, and the link goes, never what it named.
TEST_F(InstallerProgramTest, ADanglingLinkAtTheTargetGivesAFreshInstall) {
  const std::string deleted = root_ / "deleted/Vumo.app";
  fs::create_symlink(deleted, applications_ + "/Vumo.app");
  makeInstaller("2.0.0");
  launch();
  expectEndedWithTheCopyInstalled();
  EXPECT_FALSE(fs::is_symlink(applications_ + "/Vumo.app"));
  EXPECT_FALSE(fs::exists(root_ / "deleted"));
  for (const Event& e : events()) EXPECT_EQ(e.params["install_type"], "new");
}

// Temporary files that a killed run's atomic writes left in the attribution and outbox folders
// are removed when the folder is next written; a live writer's are not touched.
TEST_F(InstallerProgramTest, TemporaryFilesOfAGoneWriterAreRemoved) {
  const std::string attributionDir = home_ + "/Library/Application Support/Vumo";
  const std::string dead = neverAlivePid();
  const std::string live = std::to_string(getpid());
  const std::vector<std::string> leftovers = {
      attributionDir + "/.pc-attribution.json.tmp-" + dead + "-0-1234",
      outboxDir() + "/.a-vumo_pell_installer_started.json.tmp-" + dead + "-3-99",
  };
  const std::vector<std::string> kept = {
      attributionDir + "/.pc-attribution.json.tmp-" + live + "-0-1",
      outboxDir() + "/.b-vumo_pell_install_succeeded.json.tmp-" + live + "-1-2",
      outboxDir() + "/.c.tmp-" + dead,  // not the shape of an atomic write's temporary file
  };
  for (const auto& path : leftovers) writeText(path, "{");
  for (const auto& path : kept) writeText(path, "{");
  makeInstaller("2.0.0");
  launch();
  ASSERT_EQ(waitForExit(), 0) << readText(stderrLog_);

  ASSERT_TRUE(attribution());
  for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

// The disk-image tool may list an image path with a trailing slash; its file name, and so the
// download id, is still read.
TEST_F(InstallerProgramTest, ImagePathWithATrailingSlashKeepsItsDownloadId) {
  listedImagePath_ = dmgPath_ + "/";
  makeInstaller("2.0.0");
  launch();
  ASSERT_EQ(waitForExit(), 0) << readText(stderrLog_);

  EXPECT_EQ(eventNamed("vumo_pell_installer_started").params["download_id"], kDownloadId);
  std::optional<json> record = attribution();
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["download_id"], kDownloadId);
  EXPECT_EQ((*record)["source_filename"], fs::path(dmgPath_).filename().string());
}

}  // namespace
