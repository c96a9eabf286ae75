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

}  // namespace
}  // namespace vumo::installer
