/*
 * Tests terminateInstallationProcesses against World, a fake process table and clock whose hooks
 * log each scan, preparation, signal and sleep as a text event, so a test can check their exact
 * order and times. With a graceful period of 4 s and a forced one of 2 s, the traces show SIGTERM
 * when a process is first seen, SIGKILL on the first pass at or after 4 s, and at 6 s a timeout
 * error naming what is still alive. Other tests cover refusals before any signal, identity checks
 * around each signal, the main app reopening, and a run against real fixture processes.
 */
#include "vumo/installer/process_termination.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "test_support.h"

namespace vumo::installer {
namespace {

namespace fs = std::filesystem;

const std::string kApp = "/nonexistent-root/Applications/Vumo.app";
const std::string kHome = "/nonexistent-root/home";

// Builds a process in the app bundle, owned by the current user. The start value is part of its
// identity: the same pid with another start counts as a different process.
InstallerProcess helper(int32_t pid, uint64_t start = 10) {
  return {pid, kApp + "/Contents/MacOS/VumoHelper", static_cast<uint32_t>(getuid()), start, 0};
}

// Returns "" when there is no record or no process_cleanup_error key.
std::string reason(const Error& error) {
  const std::string* text =
      error.record() ? error.record()->stringValue("process_cleanup_error") : nullptr;
  return text ? *text : "";
}
// Dereferences without a check, so it is only called on cleanup errors, which carry
// blocking_processes even when the list is empty.
std::string blocking(const Error& error) {
  return *error.record()->stringValue("blocking_processes");
}

// A simulated process table and clock: the clock advances only by the requested sleeps.
struct World {
  // Seconds of simulated time. Only sleep moves it, so every logged time is a sum of requested
  // sleeps.
  double clock = 0;
  std::map<int32_t, InstallerProcess> alive;
  // A signalled pid that is in neither set is erased from alive at once.
  std::set<int32_t> ignoreTerm, surviveKill;
  // Processes that appear at a given time.
  std::vector<std::pair<double, InstallerProcess>> arrivals;
  std::vector<std::string>
      events;  // "scan@t", "TERM pid@t", "KILL pid@t", "prepare pid", "sleep d"
  std::function<void(const InstallerProcess&)> onPrepare;

  InstallerProcessAccess access() {
    InstallerProcessAccess a;
    a.scan = [this](const std::string&, const std::string&) {
      // Each arrival whose time has come is moved into alive before listing, so a process appears
      // at the first scan at or after its time.
      for (auto it = arrivals.begin(); it != arrivals.end();) {
        if (it->first <= clock) {
          alive[it->second.pid] = it->second;
          it = arrivals.erase(it);
        } else {
          ++it;
        }
      }
      events.push_back("scan");
      std::vector<InstallerProcess> out;
      for (auto& [pid, p] : alive) out.push_back(p);
      return out;
    };
    a.read = [this](int32_t pid) -> std::optional<InstallerProcess> {
      auto it = alive.find(pid);
      if (it == alive.end()) return std::nullopt;
      return it->second;
    };
    // Times are logged in tenths of a second, rounded: clock 4.0 is logged as "@40" and 0.2 as
    // "@2".
    a.signal = [this](int32_t pid, int32_t signal) {
      events.push_back(std::string(signal == SIGTERM ? "TERM " : "KILL ") + std::to_string(pid) +
                       "@" + std::to_string(static_cast<int>(clock * 10 + 0.5)));
      if (signal == SIGTERM && !ignoreTerm.count(pid)) alive.erase(pid);
      if (signal == SIGKILL && !surviveKill.count(pid)) alive.erase(pid);
    };
    // An onPrepare that throws makes preparation fail. One that edits alive changes or removes the
    // process between preparation and the signal.
    a.prepareToTerminate = [this](const InstallerProcess& p, const std::string& home) {
      EXPECT_EQ(home, kHome);
      events.push_back("prepare " + std::to_string(p.pid));
      if (onPrepare) onPrepare(p);
    };
    a.now = [this] { return clock; };
    a.sleep = [this](double seconds) {
      // Durations are logged in whole milliseconds: a 0.2 s sleep is logged as "sleep 200".
      events.push_back("sleep " + std::to_string(static_cast<int>(seconds * 1000 + 0.5)));
      clock += seconds;
    };
    return a;
  }

  // rfind at position 0 is a prefix test. Matching events keep their order.
  std::vector<std::string> only(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }
};

// Uses a graceful period of 4 s and a forced one of 2 s. If nothing is thrown, the test fails and
// a placeholder Error is returned.
Error runExpectingError(World& world, std::function<bool()> mainAppRunning = {},
                        std::vector<std::string>* log = nullptr) {
  try {
    terminateInstallationProcesses(kApp, kHome, world.access(), mainAppRunning, 4, 2,
                                   [&](const std::string& line) {
                                     if (log) log->push_back(line);
                                   });
  } catch (const Error& error) {
    return error;
  }
  ADD_FAILURE() << "no error";
  return Error(platform::posixError(0));
}

// An empty first scan ends the call after one main app check and one clock read, with no sleep.
TEST(TerminateTest, NothingRunning) {
  World world;
  int asked = 0;
  int nowCalls = 0;
  auto access = world.access();
  access.now = [&] {
    ++nowCalls;
    return 0.0;
  };
  terminateInstallationProcesses(kApp, kHome, access, [&] {
    ++asked;
    return false;
  });
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(nowCalls, 1);
  EXPECT_EQ(world.events, std::vector<std::string>{"scan"});
}

TEST(TerminateTest, AProcessThatQuitsOnSigterm) {
  World world;
  world.alive[1001] = helper(1001);
  std::vector<std::string> log;
  // SIGTERM erases the process, so the scan after one 0.2 s sleep is empty and the call returns.
  // The only log line names the process and signal 15.
  terminateInstallationProcesses(kApp, kHome, world.access(), {}, 4, 2,
                                 [&](const std::string& line) { log.push_back(line); });
  EXPECT_EQ(world.events,
            (std::vector<std::string>{"scan", "prepare 1001", "TERM 1001@0", "sleep 200", "scan"}));
  EXPECT_EQ(log,
            std::vector<std::string>{"terminating " + helper(1001).description() + " signal=15"});
}

TEST(TerminateTest, AProcessThatNeverExitsGetsOneTermOneKillThenTimesOut) {
  World world;
  world.alive[1001] = helper(1001);
  world.ignoreTerm = {1001};
  world.surviveKill = {1001};
  // SIGTERM is sent at 0, followed by 0.2 s sleeps. The first pass at 4 s sends the only SIGKILL,
  // and later passes send nothing while 1001 survives.
  Error error = runExpectingError(world);
  EXPECT_EQ(reason(error), "process cleanup timed out");
  EXPECT_EQ(blocking(error), helper(1001).description());
  EXPECT_EQ(world.only("TERM"), std::vector<std::string>{"TERM 1001@0"});
  EXPECT_EQ(world.only("KILL"), std::vector<std::string>{"KILL 1001@40"});
  EXPECT_EQ(world.only("prepare"), std::vector<std::string>{"prepare 1001"});
  // Sleeps of 0.2 s until the forced deadline at 6 s; the timeout comes at the first pass there.
  EXPECT_EQ(world.only("sleep").size(), 30u);
  EXPECT_NEAR(world.clock, 6.0, 1e-9);
}

TEST(TerminateTest, ALateProcessIsAskedBeforeItIsKilled) {
  World world;
  // 1002 arrives at 4.5, after the graceful period. The scan at 4.6 is the first to see it, and it
  // is still prepared and sent SIGTERM first, then SIGKILL on the next pass at 4.8. Only 1001,
  // which survives SIGKILL, is reported as blocking.
  world.arrivals.push_back({4.5, helper(1002)});
  world.alive[1001] = helper(1001);
  world.ignoreTerm = {1001, 1002};
  world.surviveKill = {1001};
  Error error = runExpectingError(world);
  EXPECT_EQ(blocking(error), helper(1001).description());
  EXPECT_EQ(world.only("TERM"), (std::vector<std::string>{"TERM 1001@0", "TERM 1002@46"}));
  EXPECT_EQ(world.only("KILL"), (std::vector<std::string>{"KILL 1001@40", "KILL 1002@48"}));
  EXPECT_EQ(world.only("prepare"), (std::vector<std::string>{"prepare 1001", "prepare 1002"}));
}

TEST(TerminateTest, AReusedPidIsANewIdentity) {
  World world;
  world.alive[1001] = helper(1001, 10);
  world.ignoreTerm = {1001};
  auto access = world.access();
  auto signal = access.signal;
  int terms = 0;
  // After the first SIGTERM, pid 1001 holds a new process with start 20. The next scan treats it
  // as a new identity: it is prepared again, gets SIGTERM at 0.2, and is killed at 4 s because it
  // is not in surviveKill.
  access.signal = [&](int32_t pid, int32_t sig) {
    signal(pid, sig);
    // After the first SIGTERM the process exits and its pid goes to a new installation process.
    if (sig == SIGTERM && ++terms == 1) world.alive[1001] = helper(1001, 20);
  };
  terminateInstallationProcesses(kApp, kHome, access, {}, 4, 2, {});
  EXPECT_EQ(world.only("TERM"), (std::vector<std::string>{"TERM 1001@0", "TERM 1001@2"}));
  EXPECT_EQ(world.only("KILL"), std::vector<std::string>{"KILL 1001@40"});
  EXPECT_EQ(world.only("prepare"), (std::vector<std::string>{"prepare 1001", "prepare 1001"}));
}

TEST(TerminateTest, UnsafeProcessesStopTheCallBeforeAnySignal) {
  // Tests five cases the cleanup must refuse: the main app executable, pid 1, this test process,
  // another user's process, and a program outside the bundle. Neither that process nor the
  // ordinary helper beside it gets SIGTERM, so the whole table is judged before any signal is
  // sent.
  InstallerProcess main = helper(1003);
  main.executablePath = kApp + "/Contents/MacOS/Vumo";
  InstallerProcess pidOne = helper(1);
  InstallerProcess self = helper(getpid());
  InstallerProcess otherUser = helper(1004);
  otherUser.uid = getuid() + 1;
  InstallerProcess outside = helper(1005);
  outside.executablePath = "/usr/bin/true";
  for (const InstallerProcess& unsafe : {main, pidOne, self, otherUser, outside}) {
    SCOPED_TRACE(unsafe.description());
    World world;
    world.alive[1000] = helper(1000);
    world.alive[unsafe.pid] = unsafe;
    Error error = runExpectingError(world);
    EXPECT_EQ(reason(error), "process is not safe to terminate");
    EXPECT_EQ(blocking(error), unsafe.description());
    EXPECT_TRUE(world.only("TERM").empty());
  }
}

TEST(TerminateTest, MainAppReopenedBetweenTwoProcesses) {
  World world;
  world.alive[1001] = helper(1001);
  world.alive[1002] = helper(1002);
  bool running = false;
  auto access = world.access();
  auto signal = access.signal;
  // The main app check also runs between processes. Here it turns true right after the first
  // SIGTERM, so 1002 is never prepared or signalled, and the error lists no blocking process.
  access.signal = [&](int32_t pid, int32_t sig) {
    signal(pid, sig);
    running = true;  // the user starts the app again right after the first signal
  };
  World& w = world;
  Error error = [&] {
    try {
      terminateInstallationProcesses(kApp, kHome, access, [&] { return running; }, 4, 2, {});
    } catch (const Error& e) {
      return e;
    }
    return Error(platform::posixError(0));
  }();
  EXPECT_EQ(reason(error), "main app reopened during installation");
  EXPECT_EQ(blocking(error), "");
  EXPECT_EQ(w.only("TERM"), std::vector<std::string>{"TERM 1001@0"});
  EXPECT_EQ(w.only("prepare"), std::vector<std::string>{"prepare 1001"});
}

TEST(TerminateTest, FailedPreparationIsLoggedAndTheProcessStillSignalled) {
  World world;
  world.alive[1001] = helper(1001);
  // The failure is logged as a warning ending in "; continuing cleanup", and the process is then
  // signalled as usual.
  world.onPrepare = [](const InstallerProcess& p) {
    throw Error(installationProcessError("could not preserve TabRelay version: x", {p}));
  };
  std::vector<std::string> log;
  terminateInstallationProcesses(kApp, kHome, world.access(), {}, 4, 2,
                                 [&](const std::string& line) { log.push_back(line); });
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("warning: TabRelay version was not preserved for " +
                             helper(1001).description() + ": Error Domain=VumoInstaller Code=2",
                         0),
            0u)
      << log[0];
  EXPECT_NE(log[0].find("; continuing cleanup"), std::string::npos);
  EXPECT_EQ(log[1], "terminating " + helper(1001).description() + " signal=15");
}

TEST(TerminateTest, IdentityChecksAroundTheSignal) {
  {
    World world;
    world.alive[1001] = helper(1001);
    auto access = world.access();
    // read always reports start 99 while scan reports 10, so the re-read just before the signal
    // sees another identity. The blocking text joins both descriptions with "; ".
    access.read = [](int32_t pid) -> std::optional<InstallerProcess> { return helper(pid, 99); };
    Error error = [&] {
      try {
        terminateInstallationProcesses(kApp, kHome, access, {}, 4, 2, {});
      } catch (const Error& e) {
        return e;
      }
      return Error(platform::posixError(0));
    }();
    EXPECT_EQ(reason(error), "process identity changed before signal");
    EXPECT_EQ(blocking(error), helper(1001).description() + "; " + helper(1001, 99).description());
  }
  {
    World world;
    world.alive[1001] = helper(1001);
    world.onPrepare = [&](const InstallerProcess&) { world.alive[1001] = helper(1001, 55); };
    Error error = runExpectingError(world);
    EXPECT_EQ(reason(error), "process changed while preparing termination");
    EXPECT_TRUE(world.only("TERM").empty());
  }
  {
    // Gone after preparation: nothing to signal.
    World world;
    world.alive[1001] = helper(1001);
    world.onPrepare = [&](const InstallerProcess&) { world.alive.erase(1001); };
    // No error is expected: the call returns once the process is gone.
    terminateInstallationProcesses(kApp, kHome, world.access(), {}, 4, 2, {});
    EXPECT_TRUE(world.only("TERM").empty());
  }
}

TEST(TerminateTest, SleepsShortenNearTheForcedDeadline) {
  World world;
  world.alive[1001] = helper(1001);
  world.ignoreTerm = {1001};
  world.surviveKill = {1001};
  world.clock = 0;
  // Graceful 0, forced 0.25: sleeps 0.2 then 0.05, then the timeout.
  EXPECT_THROW(terminateInstallationProcesses(kApp, kHome, world.access(), {}, 0, 0.25, {}), Error);
  EXPECT_EQ(world.only("sleep"), (std::vector<std::string>{"sleep 200", "sleep 50"}));
  // SIGTERM first even past the graceful deadline, SIGKILL in the next pass.
  EXPECT_EQ(world.only("TERM"), std::vector<std::string>{"TERM 1001@0"});
  EXPECT_EQ(world.only("KILL"), std::vector<std::string>{"KILL 1001@2"});
}

TEST(TerminateTest, DefaultSignalTreatsAnEndedProcessAsSignalled) {
  // The child is reaped first, so its pid names no ended-but-unreaped process. The default signal
  // must not throw for it.
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  EXPECT_NO_THROW(signalInstallationProcess(child, SIGTERM));
}

TEST(TerminateTest, RealProcessesAreScannedAndTerminated) {
  test::TempDir dir;
  // 0755 lets the scanning user, who may not own the directory, reach the fixture executables.
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path app = dir.path() / "Applications/Vumo.app";
  // polite exits on SIGTERM. stubborn ignores it, so only SIGKILL ends it.
  test::FixtureProcess polite(app / "Contents/MacOS/VumoHelper", {}, test::scanningUid());
  test::FixtureProcess stubborn(app / "Contents/Helpers/Worker", {"--ignore-term"},
                                test::scanningUid());
  ASSERT_TRUE(polite.ready() && stubborn.ready());
  // Real scan, read, signal, clock and sleep, as the processes' user; a short graceful period
  // so the stubborn one is killed soon.
  EXPECT_TRUE(test::asScanningUser([&] {
    std::vector<std::string> log;
    terminateInstallationProcesses(app.string(), dir.str("home"), {}, {}, 0.3, 5,
                                   [&](const std::string& line) { log.push_back(line); });
    // The lambda reports success only with three log lines and a later scan of the bundle that
    // finds nothing.
    EXPECT_EQ(log.size(), 3u);
    return log.size() == 3 && scanInstallationProcesses(app.string(), dir.str("home")).empty();
  }));
  int politeStatus = polite.reap();
  int stubbornStatus = stubborn.reap();
  EXPECT_TRUE(WIFSIGNALED(politeStatus) && WTERMSIG(politeStatus) == SIGTERM);
  EXPECT_TRUE(WIFSIGNALED(stubbornStatus) && WTERMSIG(stubbornStatus) == SIGKILL);
}

}  // namespace
}  // namespace vumo::installer
