#include "vumo/installer/installation_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "eventually.h"
#include "test_support.h"

namespace vumo::installer {
namespace {

namespace fs = std::filesystem;

TEST(InstallerProcessTest, DescriptionAndErrorRecord) {
  InstallerProcess p{431, "/Applications/Vumo.app/Contents/MacOS/Vumo", 501, 90, 5};
  EXPECT_EQ(p.description(),
            "pid=431 uid=501 start=90.5 path=/Applications/Vumo.app/Contents/MacOS/Vumo");
  EXPECT_EQ((InstallerProcess{1, "/x", 0, 100, 7}).description(),
            "pid=1 uid=0 start=100.7 path=/x");

  ErrorRef none = installationProcessError("why");
  EXPECT_EQ(none->domain, "VumoInstaller");
  EXPECT_EQ(none->code, 2);
  EXPECT_EQ(none->userInfo.size(), 2u);
  EXPECT_EQ(*none->stringValue("process_cleanup_error"), "why");
  EXPECT_EQ(*none->stringValue("blocking_processes"), "");
  InstallerProcess q = p;
  q.pid = 432;
  EXPECT_EQ(*installationProcessError("r", {p, q})->stringValue("blocking_processes"),
            p.description() + "; " + q.description());
  EXPECT_NE(p, q);
  q.pid = 431;
  q.startMicroseconds = 6;  // a reused pid is another process
  EXPECT_NE(p, q);
}

TEST(InstallerProcessTest, PathsInsideTheBundleOrTheCompanion) {
  test::TempDir dir;
  const fs::path app = dir.path() / "Applications/Vumo.app";
  fs::create_directories(app / "Contents/MacOS");
  fs::create_directories(dir.path() / "Applications/Vumo.app2");
  fs::create_directory_symlink(app / "Contents", dir.path() / "link");
  const std::string home = dir.str("home");
  fs::create_directories(home + "/.vumo-tabrelay/bin");

  EXPECT_TRUE(isExecutablePath(app.string(), app.string()));
  EXPECT_TRUE(isExecutablePath((app / "Contents/MacOS/Vumo").string(), app.string()));
  EXPECT_TRUE(isExecutablePath((app / "Contents/../Contents/MacOS/Vumo").string(), app.string()));
  EXPECT_TRUE(isExecutablePath(dir.str("link/MacOS/Vumo"), app.string()));
  EXPECT_FALSE(isExecutablePath(dir.str("Applications/Vumo.app2/x"), app.string()));
  EXPECT_FALSE(isExecutablePath(dir.str("Applications"), app.string()));

  EXPECT_TRUE(
      isInstallationExecutable(home + "/.vumo-tabrelay/bin/vumo-tabrelay", app.string(), home));
  EXPECT_FALSE(isInstallationExecutable(home + "/.vumo-tabrelay/bin/other", app.string(), home));
  // A link at the companion's own path is followed.
  std::ofstream(dir.path() / "real-relay") << "x";
  fs::create_symlink(dir.path() / "real-relay", home + "/.vumo-tabrelay/bin/vumo-tabrelay");
  EXPECT_TRUE(isInstallationExecutable(dir.str("real-relay"), app.string(), home));
}

// Where the path lookup gives nothing, the first entry of the argument area stands in when it is
// an absolute path in UTF-8; the lookup's error is what is reported either way.
TEST(InstallerProcessTest, ArgumentAreaStandsInForAMissingPath) {
  using namespace std::string_literals;
  const std::string count = "\x03\0\0\0"s;
  const std::string path = "/Applications/Vumo.app/Contents/MacOS/Vumo";
  struct Case {
    const char* name;
    int areaError;
    std::string area;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"path, padding, then the arguments", 0, count + path + "\0\0\0Vumo\0-x\0"s, path},
      {"path without a closing NUL", 0, count + path, path},
      {"no path recorded", 0, count + "\0"s + path + "\0"s, std::nullopt},
      {"a relative path", 0, count + "Vumo\0"s, std::nullopt},
      {"a path that is not UTF-8", 0, count + "/Vumo\xff\0"s, std::nullopt},
      {"the count alone", 0, count, std::nullopt},
      {"an area that cannot be read", EPERM, count + path + "\0"s, std::nullopt},
  };
  for (const Case& c : cases) {
    ExecutablePathLookups lookups{[](int32_t, std::string&) {
                                    errno = EACCES;
                                    return 0;
                                  },
                                  [&c](int32_t pid, std::vector<uint8_t>& out) {
                                    EXPECT_EQ(pid, 431);
                                    out.assign(c.area.begin(), c.area.end());
                                    return c.areaError;
                                  }};
    errno = 0;
    EXPECT_EQ(installationExecutablePath(431, lookups), c.expected) << c.name;
    EXPECT_EQ(errno, EACCES) << c.name;
  }

  // A path from the lookup is taken as it is; the argument area is not read.
  ExecutablePathLookups found{[](int32_t, std::string& out) {
                                out = "/opt/Vumo";
                                return 9;
                              },
                              [](int32_t, std::vector<uint8_t>&) {
                                ADD_FAILURE() << "argument area read";
                                return EPERM;
                              }};
  EXPECT_EQ(installationExecutablePath(431, found), "/opt/Vumo");
}

// A listing of the process table that fails is no list, wherever it fails: never a short list
// taken for the whole table. An interrupted read is read again. strace makes the directory reads
// of /proc fail, from the `when`-th on.
TEST(ProcessListingTest, AFailedReadOfTheTableFailsTheListing) {
  struct Case {
    const char* name;
    std::string probe;
    std::string injection;
    std::string expected;
  };
  const std::string scan = "scan /nonexistent/Vumo.app /nonexistent/home";
  const Case cases[] = {
      {"all pids, at once", scan, "error=EIO:when=1", "error proc_listallpids errno=5"},
      {"all pids, after the first batch", scan, "error=EIO:when=2",
       "error proc_listallpids errno=5"},
      {"the user's pids, after the first batch", "user", "error=EIO:when=2", "failed errno=5"},
      {"the user's pids, interrupted twice", "user", "error=EINTR:when=1..2", "listed"},
  };
  for (const Case& c : cases) {
    const std::string command =
        "/usr/bin/strace -qq -o /dev/null -P /proc -e trace=getdents64 "
        "-e inject=getdents64:" +
        c.injection + " " INSTALLER_CORE_LISTING_PROBE " " + c.probe + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    EXPECT_EQ(::pclose(pipe), 0) << c.name;
    EXPECT_EQ(output, c.expected + "\n") << c.name;
  }
}

// The scans run as an account of the test's own, as the processes they are to find do.
class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::permissions(dir_.path(), fs::perms(0755)); }

  test::TempDir dir_;
  fs::path app_ = dir_.path() / "Applications/Vumo.app";
  std::string home_ = dir_.str("home");
  const uid_t user_ = test::scanningUid();
};

TEST_F(ScanTest, FindsRunningCopiesInsideTheBundleAndTheCompanion) {
  test::FixtureProcess helper(app_ / "Contents/MacOS/VumoHelper", {}, user_);
  test::FixtureProcess companion(fs::path(home_) / ".vumo-tabrelay/bin/vumo-tabrelay", {}, user_);
  test::FixtureProcess outsider(dir_.path() / "Applications/Vumo.app2/Contents/MacOS/Vumo", {},
                                user_);
  test::FixtureProcess other(fs::path(home_) / ".vumo-tabrelay/bin/other", {}, user_);
  ASSERT_TRUE(helper.ready() && companion.ready() && outsider.ready() && other.ready());

  std::optional<InstallerProcess> read = readInstallationProcess(helper.pid());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->executablePath, fs::canonical(app_ / "Contents/MacOS/VumoHelper").string());
  EXPECT_EQ(read->uid, user_);
  EXPECT_GT(read->startSeconds, 1'000'000'000u);
  EXPECT_EQ(readInstallationProcess(helper.pid()), read) << "stable identity";

  std::vector<int32_t> expected = {helper.pid(), companion.pid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(test::asScanningUser([&] {
    std::vector<InstallerProcess> found = scanInstallationProcesses(app_.string(), home_);
    std::vector<int32_t> pids;
    for (const auto& p : found) pids.push_back(p.pid);
    EXPECT_EQ(pids, expected);
    EXPECT_EQ(std::count(found.begin(), found.end(), *read), 1);
    return pids == expected && std::count(found.begin(), found.end(), *read) == 1;
  }));
}

TEST_F(ScanTest, ZombiesAndEndedProcessesAreGone) {
  test::FixtureProcess helper(app_ / "Contents/MacOS/VumoHelper", {}, user_);
  ASSERT_TRUE(helper.ready());
  ASSERT_EQ(kill(helper.pid(), SIGKILL), 0);
  // Not reaped yet: a zombie until waited for.
  EXPECT_TRUE(vumo::testing::eventually([&] { return !readInstallationProcess(helper.pid()); }));
  EXPECT_TRUE(test::asScanningUser(
      [&] { return scanInstallationProcesses(app_.string(), home_).empty(); }));
  helper.reap();
  EXPECT_FALSE(readInstallationProcess(helper.pid()));
  EXPECT_FALSE(readInstallationProcess(0));
}

// Whether the system refuses the scanning user the process's executable.
bool hidesItsExecutable(pid_t pid) {
  return test::asScanningUser([pid] {
    char target[16];
    return ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target) <
               0 &&
           errno == EACCES;
  });
}

// A process of the user that hides its executable (not dumpable here) is passed over when
// nothing it shows could name a program of the installation, its first 15 bytes for the command
// name; otherwise the doubt stands and the scan fails on it, as it does for every process that
// cannot be read at all.
TEST_F(ScanTest, AProcessThatHidesItsExecutableIsJudgedByItsNames) {
  const fs::path payload = dir_.path() / "Volume/Vumo.app";
  test::FixtureProcess helper(app_ / "Contents/MacOS/VumoHelper", {}, user_);
  ASSERT_TRUE(helper.ready());
  for (const auto& [bundle, name] : {std::pair{app_, "Frameworks/Vumo Helper (Renderer)"},
                                     std::pair{payload, "MacOS/VumoNext"}}) {
    fs::create_directories((bundle / "Contents" / name).parent_path());
    fs::copy_file(INSTALLER_CORE_PROCESS_FIXTURE, bundle / "Contents" / name);
  }
  // A file of the bundle that is no program, and a link to one under another name.
  std::ofstream(app_ / "Contents/notes") << "x";
  fs::create_symlink("MacOS/VumoHelper", app_ / "Contents/vumo-launcher");

  struct Case {
    const char* name;
    std::vector<std::string> args;  // the program's, with the first argument
    bool passedOver;
  };
  const std::string elsewhere = dir_.str("elsewhere") + "/";
  const Case cases[] = {
      {"an unrelated program", {elsewhere + "agent"}, true},
      {"a name of the bundle that is no program", {elsewhere + "notes"}, true},
      {"a program of the bundle", {elsewhere + "VumoHelper"}, false},
      {"a program's name cut short", {elsewhere + "Vumo Helper (Remote)"}, false},
      {"a link to a program", {elsewhere + "vumo-launcher"}, false},
      {"a program of the payload", {elsewhere + "VumoNext"}, false},
      {"the companion", {elsewhere + "vumo-tabrelay"}, false},
      {"calling itself a program of the bundle",
       {elsewhere + "agent", "--exec-as", "/opt/VumoHelper"},
       false},
      {"calling itself an unrelated program",
       {elsewhere + "agent", "--exec-as", "/opt/Vumo-notes"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args(c.args.begin() + 1, c.args.end());
    args.push_back("--not-dumpable");
    test::FixtureProcess hidden(c.args[0], args, user_);
    ASSERT_TRUE(hidden.ready());
    ASSERT_TRUE(hidesItsExecutable(hidden.pid()));
    const std::string reason = "proc_pidpath pid=" + std::to_string(hidden.pid()) + " errno=13";
    EXPECT_TRUE(test::asScanningUser([&] {
      try {
        std::vector<InstallerProcess> found =
            scanInstallationProcesses(app_.string(), home_, {payload.string()});
        return c.passedOver && found.size() == 1 && found[0].pid == helper.pid();
      } catch (const Error& error) {
        return !c.passedOver && *error.record()->stringValue("process_cleanup_error") == reason &&
               *error.record()->stringValue("blocking_processes") == "";
      }
    }));
  }
}

// The names are read only once such a process is met; one that cannot be read whole leaves the
// doubt.
TEST_F(ScanTest, NamesThatCannotAllBeReadLeaveTheDoubt) {
  fs::create_directories(app_ / "Contents/Secret");
  fs::permissions(app_ / "Contents/Secret", fs::perms::none);
  EXPECT_TRUE(test::asScanningUser(
      [&] { return scanInstallationProcesses(app_.string(), home_).empty(); }));
  test::FixtureProcess hidden(dir_.path() / "elsewhere/agent", {"--not-dumpable"}, user_);
  ASSERT_TRUE(hidden.ready());
  const std::string reason = "proc_pidpath pid=" + std::to_string(hidden.pid()) + " errno=13";
  EXPECT_TRUE(test::asScanningUser([&] {
    try {
      scanInstallationProcesses(app_.string(), home_);
      return false;
    } catch (const Error& error) {
      return *error.record()->stringValue("process_cleanup_error") == reason;
    }
  }));
  fs::permissions(app_ / "Contents/Secret", fs::perms::owner_all);
}

// As root, the scan reads every process but the first, which a sandbox may hide even from root:
// it runs no program of the installation, and the scan goes on past it.
TEST_F(ScanTest, RootScansTheWholeMachine) {
  if (!vumo::testing::runningAsRoot()) GTEST_SKIP() << "needs root";
  test::FixtureProcess helper(app_ / "Contents/MacOS/VumoHelper");
  ASSERT_TRUE(helper.ready());
  std::error_code hidden;
  (void)fs::read_symlink("/proc/1/exe", hidden);
  std::vector<InstallerProcess> found;
  ASSERT_NO_THROW(found = scanInstallationProcesses(app_.string(), home_))
      << "first process's executable " << (hidden ? "hidden" : "shown");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, helper.pid());
}

}  // namespace
}  // namespace vumo::installer
