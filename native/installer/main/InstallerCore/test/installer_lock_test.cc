#include "vumo/installer/installer_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "test_support.h"

namespace vumo::installer {
namespace {

using Clock = InstallerLock::Clock;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::trunc) << content;
}

// Sets the file's modification time and returns it as a time point.
Clock::time_point setModified(const std::string& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  return Clock::from_time_t(seconds);
}

pid_t deadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status;
  waitpid(pid, &status, 0);
  return pid;
}

ino_t inodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class InstallerLockTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  std::string path_ = dir_.str("installer.lock");
};

TEST_F(InstallerLockTest, CreatesTheFileWithOwnPidAndDeletesItOnRelease) {
  auto lock = InstallerLock::acquire(path_);
  ASSERT_TRUE(lock);
  EXPECT_EQ(readFile(path_), std::to_string(getpid()));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644 & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
  EXPECT_FALSE(InstallerLock::acquire(path_)) << "held by a live owner";
  lock->release();
  EXPECT_FALSE(std::filesystem::exists(path_));
  // A second release does nothing, not even to a lock file made since.
  writeFile(path_, "x");
  lock->release();
  EXPECT_TRUE(std::filesystem::exists(path_));
}

TEST_F(InstallerLockTest, DroppingAHeldLockDeletesTheFile) {
  {
    auto lock = InstallerLock::acquire(path_);
    ASSERT_TRUE(lock);
  }
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(InstallerLockTest, AFileReplacedWhileHeldIsLeftInPlace) {
  auto lock = InstallerLock::acquire(path_);
  ASSERT_TRUE(lock);
  ASSERT_EQ(unlink(path_.c_str()), 0);
  writeFile(path_, "other");
  lock.reset();
  EXPECT_EQ(readFile(path_), "other");
}

TEST_F(InstallerLockTest, OwnerPidDecides) {
  const auto now = Clock::from_time_t(2'000'000'000);
  // A live owner keeps even an old lock; the pid may stand between white space of any kind.
  const std::string owner = "\u00a0 " + std::to_string(getpid()) + "\u2028\n";
  writeFile(path_, owner);
  setModified(path_, 1'000'000'000);
  EXPECT_FALSE(InstallerLock::acquire(path_, 300, now));
  EXPECT_EQ(readFile(path_), owner);
  // A dead owner loses even a fresh lock.
  writeFile(path_, std::to_string(deadPid()));
  setModified(path_, 2'000'000'000);
  auto lock = InstallerLock::acquire(path_, 300, now);
  ASSERT_TRUE(lock);
  EXPECT_EQ(readFile(path_), std::to_string(getpid()));
}

TEST_F(InstallerLockTest, WithoutAValidPidAgeDecides) {
  const time_t modified = 1'900'000'000;
  for (const std::string content : {"", "abc", "0", "-5", "12 34", "99999999999", "\xff\xfe"}) {
    SCOPED_TRACE(content);
    writeFile(path_, content);
    const auto mtime = setModified(path_, modified);
    EXPECT_FALSE(InstallerLock::acquire(path_, 300, mtime + std::chrono::seconds(300)));
    EXPECT_FALSE(InstallerLock::acquire(path_, 300, mtime - std::chrono::seconds(1000)));
    EXPECT_EQ(readFile(path_), content);
    auto lock = InstallerLock::acquire(path_, 300, mtime + std::chrono::milliseconds(300'001));
    ASSERT_TRUE(lock);
    lock.reset();
  }
}

TEST_F(InstallerLockTest, APipeAtThePathIsJudgedByAgeWithoutReading) {
  ASSERT_EQ(mkfifo(path_.c_str(), 0644), 0);
  const auto mtime = setModified(path_, 1'900'000'000);
  // Reading the pipe would wait for a writer forever.
  EXPECT_FALSE(InstallerLock::acquire(path_, 300, mtime + std::chrono::seconds(10)));
  auto lock = InstallerLock::acquire(path_, 300, mtime + std::chrono::seconds(301));
  ASSERT_TRUE(lock);
  EXPECT_EQ(readFile(path_), std::to_string(getpid()));
}

// An owner keeps its lock for as long as it holds it, even when its file has lost the pid and
// grown old (a failed write, someone's editor).
TEST_F(InstallerLockTest, AnOwnerKeepsItsLockWhateverItsFileHolds) {
  auto lock = InstallerLock::acquire(path_);
  ASSERT_TRUE(lock);
  writeFile(path_, "");
  const auto mtime = setModified(path_, 1'000'000'000);
  EXPECT_FALSE(InstallerLock::acquire(path_, 300, mtime + std::chrono::seconds(1000)));
  EXPECT_EQ(inodeOf(path_), static_cast<ino_t>(lock->inode()));
  lock.reset();
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// The lock file is read only up to a small size: anything larger holds no pid and is judged by
// its age, without being read whole.
TEST_F(InstallerLockTest, ALargeFileIsJudgedByAgeWithoutReading) {
  writeFile(path_, std::string(1 << 20, ' ') + std::to_string(deadPid()));
  const auto mtime = setModified(path_, 1'900'000'000);
  EXPECT_FALSE(InstallerLock::acquire(path_, 300, mtime + std::chrono::seconds(10)));
  EXPECT_TRUE(InstallerLock::acquire(path_, 300, mtime + std::chrono::seconds(301)));
}

TEST_F(InstallerLockTest, MissingDirectoryGivesNothing) {
  EXPECT_FALSE(InstallerLock::acquire(dir_.str("missing/installer.lock")));
}

TEST_F(InstallerLockTest, OwnerOfAnotherUserCountsAsAlive) {
  // A child that drops to another user sees this (root) process through EPERM.
  ASSERT_EQ(chmod(dir_.str().c_str(), 0755), 0);
  writeFile(path_, std::to_string(getpid()));
  setModified(path_, 1'000'000'000);
  const ino_t before = inodeOf(path_);
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    // The child must reach the file, so that only the owner's liveness can refuse it.
    if (open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644) >= 0 || errno != EEXIST) _exit(3);
    auto lock = InstallerLock::acquire(path_, 300, Clock::from_time_t(2'000'000'000));
    _exit(lock ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (getuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(inodeOf(path_), before);
}

// A pid that no process can have: pids stay below the kernel's pid_max.
pid_t neverAlivePid() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  pid_t max = 0;
  in >> max;
  return max > 0 ? max : 4'194'304;
}

// Eight installers race over one stale lock, round after round; each round must end with
// exactly one of them holding the lock. The stale lock is, in turn, a file naming a dead owner,
// an old file without a pid, and an old dangling link. The racers are forked once and paced
// through the rounds over pipes.
TEST_F(InstallerLockTest, EightInstallersOverAStaleLockMakeOneHolder) {
  constexpr int kRounds = 1000;
  constexpr int kRacers = 8;
  const std::string deadOwner = std::to_string(neverAlivePid());
  // Per racer: "go" (the round starts) and "end" (every racer has answered); shared: answers.
  int go[kRacers][2], end[kRacers][2], answers[2];
  ASSERT_EQ(pipe(answers), 0);
  for (int i = 0; i < kRacers; ++i) ASSERT_TRUE(pipe(go[i]) == 0 && pipe(end[i]) == 0);
  std::vector<pid_t> racers;
  // Racers are stopped when a failed assertion ends the test early.
  struct Reaper {
    std::vector<pid_t>& pids;
    ~Reaper() {
      for (pid_t pid : pids) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{racers};
  for (int i = 0; i < kRacers; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char c;
      for (int round = 0; round < kRounds; ++round) {
        if (read(go[i][0], &c, 1) != 1) _exit(2);
        auto lock = InstallerLock::acquire(path_);
        c = lock ? '1' : '0';
        if (write(answers[1], &c, 1) != 1) _exit(3);
        if (read(end[i][0], &c, 1) != 1) _exit(4);
        lock.reset();
        c = 'd';
        if (write(answers[1], &c, 1) != 1) _exit(5);
      }
      _exit(0);
    }
    racers.push_back(pid);
  }
  // Reads one byte from every racer; false when one has gone.
  auto collect = [&](int& holders) {
    holders = 0;
    for (int i = 0; i < kRacers; ++i) {
      char c = 0;
      if (read(answers[0], &c, 1) != 1) return false;
      holders += c == '1';
    }
    return true;
  };
  auto signal = [&](int(*pipes)[2]) {
    for (int i = 0; i < kRacers; ++i) {
      if (write(pipes[i][1], "x", 1) != 1) return false;
    }
    return true;
  };
  close(answers[1]);
  std::vector<std::string> badRounds;
  for (int round = 0; round < kRounds; ++round) {
    // A lost round may have left a file behind; each round starts afresh.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    switch (round % 3) {
      case 0:
        writeFile(path_, deadOwner);
        break;
      case 1:
        writeFile(path_, "");
        setModified(path_, 1'000'000'000);
        break;
      default: {
        ASSERT_EQ(symlink(dir_.str("nowhere").c_str(), path_.c_str()), 0);
        struct timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
      }
    }
    int holders = 0, released = 0;
    ASSERT_TRUE(signal(go));
    ASSERT_TRUE(collect(holders));
    ASSERT_TRUE(signal(end));
    ASSERT_TRUE(collect(released));
    if (holders != 1) badRounds.push_back(std::to_string(round) + ":" + std::to_string(holders));
  }
  for (pid_t pid : racers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  racers.clear();
  EXPECT_TRUE(badRounds.empty()) << badRounds.size() << " rounds without exactly one holder "
                                 << "(round:holders), first " << badRounds.front();
}

}  // namespace
}  // namespace vumo::installer
