// Runs code under test as the people who use it run it: an ordinary account, for which modes
// and owners count. Tests run as root on CI, where every permission check passes; there they
// hand the case's files to an unprivileged account and drop to it for the run. A test that
// already runs as an ordinary user runs as it is.
#pragma once

#include <ftw.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace vumo::testing {

// The account the tests drop to: "nobody" on Debian.
inline constexpr uid_t kOrdinaryUid = 65534;
inline constexpr gid_t kOrdinaryGid = 65534;

inline bool runningAsRoot() { return ::geteuid() == 0; }

// The account a program started by the tests runs as.
inline uid_t ordinaryUid() { return runningAsRoot() ? kOrdinaryUid : ::geteuid(); }

// An ordinary account of this test process alone (no other process of the machine runs as it),
// for code that judges every process of its user, as the installer's process scan does: a
// process that another test runs as the shared account, and that cannot be looked at closely
// (one that dropped its privileges without a new program, being no longer dumpable), is never
// its user's.
inline uid_t privateOrdinaryUid() {
  constexpr uid_t kFirstPrivateUid = 1'000'000;
  return runningAsRoot() ? kFirstPrivateUid + static_cast<uid_t>(::getpid()) : ::geteuid();
}

// Gives `root` and everything below it (links themselves, never what they lead to) to the
// ordinary account (`uid`), except the paths in `keep` and what lies below them. Items whose
// owner cannot change (immutable ones) stay as they are. Trees of any depth: the walk holds a
// few folders open at a time.
inline void handToOrdinaryUser(const std::string& root, const std::set<std::string>& keep = {},
                               uid_t uid = kOrdinaryUid) {
  if (!runningAsRoot()) return;
  static thread_local const std::set<std::string>* kept = nullptr;
  static thread_local uid_t owner = kOrdinaryUid;
  kept = &keep;
  owner = uid;
  ::nftw(
      root.c_str(),
      [](const char* path, const struct stat*, int, FTW*) -> int {
        if (kept->count(path)) return FTW_SKIP_SUBTREE;
        ::lchown(path, owner, kOrdinaryGid);
        return FTW_CONTINUE;
      },
      16, FTW_PHYS | FTW_ACTIONRETVAL);
}

// The words that start a program as the ordinary account (`uid`): put before the program's own
// argv. Empty when the tests already run as one.
inline std::vector<std::string> ordinaryUserPrefix(uid_t uid = kOrdinaryUid) {
  if (!runningAsRoot()) return {};
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
          "--regid=" + std::to_string(kOrdinaryGid), "--clear-groups", "--"};
}

// Runs `body` in a child process as the ordinary account (`uid`); true when it answered true.
inline bool runAsOrdinaryUser(const std::function<bool()>& body, uid_t uid = kOrdinaryUid) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (runningAsRoot() &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kOrdinaryGid) != 0 || ::setuid(uid) != 0)) {
      ::_exit(2);
    }
    ::_exit(body() ? 0 : 1);
  }
  int status = -1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vumo::testing
