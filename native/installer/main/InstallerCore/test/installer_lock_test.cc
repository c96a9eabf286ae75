#include "vumo/installer/installer_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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

}  // namespace
}  // namespace vumo::installer
