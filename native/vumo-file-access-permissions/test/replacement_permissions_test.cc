/*
 * Runs apply_replacement_permissions on real files in a fresh /tmp directory per test: an original
 * holding "old" and a replacement holding "new". Results are checked with stat and the POSIX ACL
 * library. Setting arbitrary owners and switching to another user in a child need a privileged
 * process. The hook argument lets a test change a file between applying and verifying.
 */
#include "../src/replacement_permissions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vumo_file_access_permissions {
namespace {

namespace fs = std::filesystem;

class ReplacementPermissions : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so templ holds the created directory's path
    // afterwards.
    char templ[] = "/tmp/vumo-fap-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    original_ = file("original", "old");
    replacement_ = file("replacement", "new");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete when its path is returned.
    std::ofstream(path) << content;
    return path;
  }

  std::optional<IoError> apply(const std::string& original, const std::string& replacement,
                               const BeforeVerifyHook& hook = {}) {
    PrepareReplacementTask task{original, replacement};
    return apply_replacement_permissions(task, hook);
  }

  // Reads the access ACL as text; libacl's long form spells entries as "user:1234:r--", which the
  // ACL test searches for.
  static std::string aclText(const std::string& path) {
    acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    char* text = acl_to_text(acl, nullptr);
    std::string out = text;
    acl_free(text);
    acl_free(acl);
    return out;
  }

  // These ASSERTs return only from this helper, so a failure here is recorded while the calling
  // test carries on.
  static void setAcl(const std::string& path, const char* text) {
    acl_t acl = acl_from_text(text);
    ASSERT_NE(acl, nullptr);
    ASSERT_EQ(acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl), 0) << strerror(errno);
    acl_free(acl);
  }

  std::string dir_;
  std::string original_;
  std::string replacement_;
};

TEST_F(ReplacementPermissions, CopiesOwnerGroupAndModeIncludingSpecialBits) {
  ASSERT_EQ(chown(original_.c_str(), 1234, 5678), 0);
  // 04755 includes the set-user-ID bit, which must survive the chown done before chmod.
  ASSERT_EQ(chmod(original_.c_str(), 04755), 0);
  ASSERT_EQ(chmod(replacement_.c_str(), 0600), 0);

  EXPECT_EQ(apply(original_, replacement_), std::nullopt);

  struct stat st {};
  ASSERT_EQ(stat(replacement_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
}

TEST_F(ReplacementPermissions, CopiesTheExtendedAclAndRemovesOneTheOriginalLacks) {
  // Named user and group entries make this an extended ACL.
  setAcl(original_, "u::rw-,u:1234:r--,g::r--,g:5678:rw-,m::rw-,o::---");
  ASSERT_EQ(apply(original_, replacement_), std::nullopt);
  EXPECT_EQ(aclText(replacement_), aclText(original_));
  EXPECT_NE(aclText(replacement_).find("user:1234:r--"), std::string::npos);

  std::string plain = file("plain", "x");
  ASSERT_EQ(chmod(plain.c_str(), 0640), 0);
  // A plain 0640 file applied onto the same replacement must strip the copied named entries and
  // bring its own mode.
  ASSERT_EQ(apply(plain, replacement_), std::nullopt);
  EXPECT_EQ(aclText(replacement_), aclText(plain));
  EXPECT_EQ(aclText(replacement_).find("user:1234"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(replacement_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ReplacementPermissions, RefusesWhatIsNotTwoDifferentRegularFiles) {
  std::string link = dir_ + "/hardlink";
  ASSERT_EQ(::link(original_.c_str(), link.c_str()), 0);
  std::string symlink = dir_ + "/symlink";
  ASSERT_EQ(::symlink(original_.c_str(), symlink.c_str()), 0);
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string missing = dir_ + "/missing";

  const std::string different = "replacement must be a different regular file";
  struct Case {
    std::string original, replacement, code, display;
  } cases[] = {
      {original_, original_, "", different},
      {original_, link, "", different},
      {dir_, replacement_, "", different},
      // A FIFO is opened without blocking and then refused.
      {fifo, replacement_, "", different},
      {original_, fifo, "", different},
      {symlink, replacement_, "", "Too many levels of symbolic links (os error 40)"},
      {missing, replacement_, "ENOENT", "No such file or directory (os error 2)"},
      {original_, missing, "ENOENT", "No such file or directory (os error 2)"},
      {"", replacement_, "ENOENT", "No such file or directory (os error 2)"},
      // Cut at the NUL, these would name two different existing files.
      {original_ + std::string(1, '\0') + "x", replacement_, "", "path contains a NUL byte"},
      {original_, replacement_ + std::string(1, '\0') + "x", "", "path contains a NUL byte"},
  };
  // Covers the same path twice, a hard link (same inode), a directory, a FIFO on either side, a
  // symlink refused by O_NOFOLLOW, and a missing file or empty path, both reported as ENOENT.
  // Paths with NUL bytes are refused before opening.
  for (const Case& c : cases) {
    auto error = apply(c.original, c.replacement);
    ASSERT_TRUE(error.has_value()) << c.original << " -> " << c.replacement;
    EXPECT_EQ(error->code(), c.code) << c.original << " -> " << c.replacement;
    EXPECT_EQ(error->display(), c.display) << c.original << " -> " << c.replacement;
  }
}

TEST_F(ReplacementPermissions, NoticesTheOriginalChangingDuringPreparation) {
  const std::string changed = "access permissions changed during preparation";
  // The hook changes the original's mode after it has been copied, so the original no longer
  // matches the stat taken at the start.
  auto error = apply(original_, replacement_, [&] { chmod(original_.c_str(), 0600); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->display(), changed);
  EXPECT_EQ(error->code(), "");

  // The mode is reset first so only the ACL differs: with mask r-- the group bits read r--,
  // keeping the mode at 0644 while the ACL gains a named user.
  ASSERT_EQ(chmod(original_.c_str(), 0644), 0);
  error = apply(original_, replacement_,
                [&] { setAcl(original_, "u::rw-,u:42:r--,g::r--,m::r--,o::r--"); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->display(), changed);
}

TEST_F(ReplacementPermissions, WorkStepRecordsCodeAndMessage) {
  PrepareReplacementTask task{dir_ + "/missing", replacement_};
  // The message is kFailurePrefix followed by the system text; a successful run leaves both fields
  // unset.
  run_prepare_replacement(task);
  EXPECT_EQ(task.code, "ENOENT");
  EXPECT_EQ(task.failure,
            "cannot preserve file access permissions: No such file or directory (os error 2)");

  PrepareReplacementTask ok{original_, replacement_};
  run_prepare_replacement(ok);
  EXPECT_EQ(ok.failure, std::nullopt);
  EXPECT_EQ(ok.code, std::nullopt);
}

// The original stays owned by the test process's user. The child, running as 65534, owns the
// replacement, but fchown to the original's owner fails with EPERM, which maps to "EACCES".
TEST_F(ReplacementPermissions, AUserWhoMayNotGiveTheFileAwayGetsEacces) {
  // The replacement belongs to an unprivileged user, who may not hand it over to root.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  ASSERT_EQ(chown(replacement_.c_str(), 65534, 65534), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 0 means the expected EACCES arrived, 1 means any other result, and 2 means the
    // user switch failed. _exit skips the test framework's exit handlers in the child.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    auto error = apply(original_, replacement_);
    _exit(error && error->code() == "EACCES" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vumo_file_access_permissions
