// Helpers shared by the engine's tests: a private temporary folder per test.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace vumo::installer::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "installer-core-XXXXXX").string();
    if (!mkdtemp(pattern.data())) abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str(const std::string& relative = "") const {
    return relative.empty() ? path_.string() : (path_ / relative).string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace vumo::installer::test

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "ordinary_user.h"
#include "vumo/installer/installer_error.h"

namespace vumo::installer::test {

// The account that a scan of the real process table runs as, with the processes it is to find:
// one of the test's own. A scan judges every process of its user, and fails on one it cannot
// look at closely, as root does on a machine whose first process hides its executable.
inline uid_t scanningUid() { return vumo::testing::privateOrdinaryUid(); }

// Runs `body` in a child process as that account; true when it answered true. An error it
// throws is printed.
inline bool asScanningUser(const std::function<bool()>& body) {
  return vumo::testing::runAsOrdinaryUser(
      [&] {
        try {
          return body();
        } catch (const Error& error) {
          std::fprintf(stderr, "%s\n", error.record()->description().c_str());
          return false;
        }
      },
      scanningUid());
}

// A running copy of the process fixture at a chosen path; killed and reaped when dropped.
class FixtureProcess {
 public:
  // Copies the fixture to `executable` (folders created) and starts it with `args`, as `user`
  // when given (and the tests run as root).
  FixtureProcess(const std::filesystem::path& executable, std::vector<std::string> args = {},
                 std::optional<uid_t> user = std::nullopt) {
    const bool dropToUser = user && vumo::testing::runningAsRoot();
    std::filesystem::create_directories(executable.parent_path());
    if (!std::filesystem::exists(executable)) {
      std::filesystem::copy_file(INSTALLER_CORE_PROCESS_FIXTURE, executable);
    }
    // Everything the child needs is made before fork: other threads may hold the allocator.
    std::string path = executable.string();
    std::vector<char*> argv;
    argv.push_back(path.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      if (dropToUser && (setgroups(0, nullptr) != 0 || setgid(vumo::testing::kOrdinaryGid) != 0 ||
                         setuid(*user) != 0)) {
        _exit(126);
      }
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    if (line.rfind("ready ", 0) == 0) port_ = std::stoi(line.substr(6));
    ready_ = line.rfind("ready", 0) == 0;
  }
  ~FixtureProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  FixtureProcess(const FixtureProcess&) = delete;
  FixtureProcess& operator=(const FixtureProcess&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  bool ready() const { return ready_; }
  // Waits for the process to end; its wait status.
  int reap() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
  bool reaped_ = false;
};

}  // namespace vumo::installer::test
