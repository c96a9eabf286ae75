// The programs' surroundings on Linux: applications running from bundles in the real process
// list, and loopback routes for HTTP requests in simulated runs.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "gtest/gtest.h"
#include "vumo/platform/application.h"
#include "vumo/platform/http_session.h"
#include "vumo/platform/sim_control.h"
#include "vumo/platform/workspace.h"

// Declared so that posix_spawn hands the spawned copy of sleep the test's own environment.
extern char** environ;

namespace vumo::platform {
namespace {

namespace fs = std::filesystem;

// Each route maps a whole origin to a loopback origin, and these cases pin down which routes are
// kept and which URLs match.
TEST(HttpRoutesTest, OnlyLoopbackDestinationsAndWholeOrigins) {
  // Cleared first, so that a route left in the environment cannot change the first URL.
  unsetenv("VUMO_SIM_HTTP_ROUTES");
  EXPECT_EQ(routedHttpUrl("https://collector.example/list"), "https://collector.example/list");

  // Routes are separated by spaces. The first names a host that is not loopback and the second a
  // port that is not a number, so only the third is expected to route anything.
  setenv("VUMO_SIM_HTTP_ROUTES",
         "https://evil.example=http://10.0.0.1:80 https://bad.example=http://127.0.0.1:x "
         "https://collector.example=http://127.0.0.1:4567",
         1);
  struct Case {
    const char* url;
    const char* routed;
  };
  for (const Case& c : {
           Case{"https://collector.example/list", "http://127.0.0.1:4567/list"},
           Case{"https://collector.example", "http://127.0.0.1:4567"},
           Case{"https://collector.example?x=1", "http://127.0.0.1:4567?x=1"},
           Case{"https://collector.example.net/list", "https://collector.example.net/list"},
           Case{"http://collector.example/list", "http://collector.example/list"},
           Case{"https://evil.example/list", "https://evil.example/list"},
           Case{"https://bad.example/list", "https://bad.example/list"},
       }) {
    EXPECT_EQ(routedHttpUrl(c.url), c.routed) << c.url;
  }
  // Removed so that later tests in the same process see no routes.
  unsetenv("VUMO_SIM_HTTP_ROUTES");
}

// The scripted answers are consumed in order, the last one repeats once they run out, and
// resetting the desktop starts the script over.
TEST(ApplicationAlertTest, ScriptedAnswersStartOverOnTheIdleDesktop) {
  unsetenv("VUMO_SIM_UI_LOG");
  setenv("VUMO_SIM_ALERT_RESPONSES", "1000,1001", 1);
  sim::resetDesktop();
  auto ask = [] { return runModalAlert("Quit?", "", AlertStyle::Warning, {"Retry", "Cancel"}); };
  EXPECT_EQ(ask(), kAlertFirstButtonReturn);
  EXPECT_EQ(ask(), kAlertSecondButtonReturn);
  EXPECT_EQ(ask(), kAlertSecondButtonReturn);  // the last answer repeats

  // After the reset the script is read again from its first answer.
  sim::resetDesktop();
  EXPECT_EQ(ask(), kAlertFirstButtonReturn);
  unsetenv("VUMO_SIM_ALERT_RESPONSES");
}

// A fake bundle is built in a fresh temporary directory and its executable, a copy of sleep, is
// spawned. The process list is then polled until the bundle's identifier finds that one process.
TEST(BundleProcessesTest, ARunningBundleExecutableIsARunningApplication) {
  // mkdtemp replaces the trailing XXXXXX in place, inside root's own buffer.
  std::string root = (fs::temp_directory_path() / "vumo-bundle-processes-XXXXXX").string();
  ASSERT_NE(mkdtemp(root.data()), nullptr);
  // Removes the tree on every way out, including an ASSERT that returns early. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removeRoot{root};
  // The test's own pid keeps the identifier apart from that of any other run of this test.
  const std::string id = "app.vumo.platform-test." + std::to_string(getpid());
  const std::string bundle = root + "/Sample.app";
  fs::create_directories(bundle + "/Contents/MacOS");
  std::ofstream(bundle + "/Contents/Info.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
         "<string>"
      << id << "</string><key>CFBundleName</key><string>Sample</string></dict></plist>";
  const std::string executable = bundle + "/Contents/MacOS/Sample";
  // The running process's executable then lies inside the bundle.
  fs::copy_file("/bin/sleep", executable);

  EXPECT_TRUE(runningApplicationsWithBundleIdentifier(id).empty());
  pid_t pid = -1;
  // Sleeping 60 s outlasts the 20 s deadline, so the child is still alive while it is polled.
  char* argv[] = {const_cast<char*>(executable.c_str()), const_cast<char*>("60"), nullptr};
  ASSERT_EQ(posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv, environ), 0);
  std::vector<RunningApplication> apps;
  // Both polling loops use this deadline, so the waits together last at most 20 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The spawned process may not show up at once, so the lookup is retried every 5 ms.
  while ((apps = runningApplicationsWithBundleIdentifier(id)).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].processIdentifier, pid);
  EXPECT_EQ(apps[0].bundlePath, bundle);
  EXPECT_EQ(apps[0].localizedName, "Sample");
  EXPECT_TRUE(bundleProcessesWithBundleIdentifier("app.vumo.other").empty());

  // waitpid reaps the killed child; an unreaped child stays in the process table, and the check
  // below relies on it being gone.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(runningApplicationsWithBundleIdentifier(id).empty());

  // Launched as an application: a process of its own, found by its bundle's identity.
  EXPECT_EQ(launchApplicationBundle(root + "/Missing.app"),
            "The application \"" + root + "/Missing.app\" could not be found.");
  // The bundle has Contents but no executable, so the launch returns an error message.
  fs::create_directories(root + "/Empty.app/Contents");
  EXPECT_TRUE(launchApplicationBundle(root + "/Empty.app").has_value());
  // The launched program leaves a mark: the session it runs in, which is not ours.
  const std::string script = root + "/Script.app";
  fs::create_directories(script + "/Contents/MacOS");
  std::ofstream(script + "/Contents/Info.plist")
      << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
         "<string>mark</string></dict></plist>";
  // The script writes its session id and its own pid to a temporary file, then renames it. The
  // poll below therefore never reads a half-written mark.
  std::ofstream(script + "/Contents/MacOS/mark")
      << "#!/bin/sh\nps -o sid= -p $$ | tr -d ' ' > " << root << "/mark.tmp && echo $$ >> " << root
      << "/mark.tmp && mv " << root << "/mark.tmp " << root << "/mark\n";
  // owner_all includes the execute bit that running the script needs.
  fs::permissions(script + "/Contents/MacOS/mark", fs::perms::owner_all);
  // nullopt is the launch's report of success.
  ASSERT_EQ(launchApplicationBundle(script), std::nullopt);
  while (!fs::exists(root + "/mark") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ifstream mark(root + "/mark");
  std::string session, self;
  mark >> session >> self;
  // An empty pid means the mark did not appear before the deadline.
  ASSERT_FALSE(self.empty());
  // The launched program runs in a session other than the test's, as a process of its own.
  EXPECT_NE(session, std::to_string(getsid(0)));
  EXPECT_NE(self, std::to_string(getpid()));
}

}  // namespace
}  // namespace vumo::platform
