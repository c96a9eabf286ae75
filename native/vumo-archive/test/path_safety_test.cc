/*
 * Tests path safety at three levels. sanitize_entry_path gives a lower-cased key for portable
 * relative paths and none for the rest. check_parent_chain walks a member's ancestors with lstat,
 * recording checked directories in a ParentDirCache. replace_hard_link swaps an existing file for
 * a hard link through a temporary name, or else rethrows the unpack error. The last group runs
 * whole ExtractTask extractions over archives made with TarBuilder and gzip. It checks that
 * traversal, symbolic links, NUL bytes and hard links cannot reach or alter anything outside the
 * destination.
 */
#include "path_safety.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "extract_task.h"
#include "tar_fixture.h"
#include "tar_unpack.h"

namespace vumo::archive {
namespace {

using testing::exists;
using testing::listDir;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// A leading "./" is dropped, repeated slashes collapse, and every letter is lower-cased, so two
// paths that differ only in case share one key.
TEST(SanitizeEntryPath, KeysAreLowerCasedJoinedComponents) {
  const std::pair<const char*, const char*> cases[] = {
      {"./Docs/Read-Me.TXT", "docs/read-me.txt"},
      {"a//b", "a/b"},
      {"A/B.txt", "a/b.txt"},
      {"com0", "com0"},
      {"com10", "com10"},
      {"console", "console"},
      {".hidden", ".hidden"},
      {"x.y.z", "x.y.z"},
      {"v1.2_(final)[x]{y}@z+w", "v1.2_(final)[x]{y}@z+w"},
  };
  for (const auto& [path, key] : cases) {
    EXPECT_EQ(sanitize_entry_path(path), std::optional<std::string>(key)) << path;
  }
  EXPECT_EQ(sanitize_entry_path("DOCS/readme.txt"), sanitize_entry_path("docs/README.TXT"));
}

TEST(SanitizeEntryPath, UnsafeOrUnportablePathsHaveNoKey) {
  // The list covers: empty and dot-only paths, "..", absolute paths, a space, a trailing dot,
  // reserved device names with or without an extension or in a later component, a leading '~',
  // '#', non-ASCII bytes, a backslash and a byte that is not valid UTF-8.
  for (const char* path :
       {"", ".", "./.", "a/../b", "..", "/etc/x", "a b", "name.", "NUL.txt", "com1", "Lpt9.log",
        "aux", "dir/Con.x", "~x", "a#b", "caf\xc3\xa9", "a\\b", "x\xff"}) {
    EXPECT_EQ(sanitize_entry_path(path), std::nullopt) << path;
  }
}

class ParentChain : public ::testing::Test {
 protected:
  TempDir temp;
  // The fixture canonicalizes the destination, so paths built from it match the ones the walk
  // produces.
  std::string dest = canonicalize(temp.path());
  ParentDirCache cache;
  // True only when the cache holds a node for the path and marks that node checked. A node found
  // but not checked gives false.
  bool checked(std::string_view path) {
    std::optional<PathTree::Node> node = cache.find(path);
    return node && cache.checked(*node);
  }
};

TEST_F(ParentChain, SymlinkedAncestorIsRefusedAndNothingCached) {
  ASSERT_EQ(::mkdir((dest + "/real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("real", (dest + "/a").c_str()), 0);
  EXPECT_FALSE(check_parent_chain(dest, "a/b/c.txt", cache));
  // A refused walk leaves no ancestor marked checked, so a later walk cannot skip the link.
  EXPECT_FALSE(checked("a/b") || checked("a"));
  // A link to a directory outside the tree is refused the same way.
  ASSERT_EQ(::symlink("/", (dest + "/root").c_str()), 0);
  EXPECT_FALSE(check_parent_chain(dest, "root/etc/passwd", cache));
  // A plain file as ancestor too.
  writeFile(dest + "/file", "x");
  EXPECT_FALSE(check_parent_chain(dest, "file/x", cache));
  EXPECT_FALSE(checked("root/etc") || checked("root") || checked("file"));
}

TEST_F(ParentChain, MissingAncestorsAreCachedAndStopLaterWalks) {
  std::vector<std::string> looked;
  // Records each path that is looked at relative to dest: dest.size()+1 strips the destination and
  // its slash. Apart from that it behaves like plain lstat, returning errno on failure.
  LstatFn status = [&](const char* path, bool& isDirectory) {
    looked.push_back(std::string(path).substr(dest.size() + 1));
    struct stat st;
    if (::lstat(path, &st) != 0) return errno;
    isDirectory = S_ISDIR(st.st_mode);
    return 0;
  };
  ASSERT_EQ(::mkdir((dest + "/x").c_str(), 0755), 0);
  EXPECT_TRUE(check_parent_chain(dest, "x/new/deep/f.txt", cache, status));
  // The walk starts at the deepest parent and climbs. It stops at "x", the first ancestor found as
  // a real directory, and never stats dest itself.
  EXPECT_EQ(looked, (std::vector<std::string>{"x/new/deep", "x/new", "x"}));
  // Ancestors that were missing are cached as checked, the same as ones that exist.
  EXPECT_TRUE(checked("x/new/deep") && checked("x/new") && checked("x"));

  looked.clear();
  EXPECT_TRUE(check_parent_chain(dest, "x/new/deep/g.txt", cache, status));
  EXPECT_TRUE(check_parent_chain(dest, "x/new/other/h.txt", cache, status));
  // g.txt needs no lookup because its parent is cached. h.txt looks up only "x/new/other", then
  // stops at the cached "x/new".
  EXPECT_EQ(looked, (std::vector<std::string>{"x/new/other"}));

  looked.clear();
  EXPECT_TRUE(check_parent_chain(dest, "top.txt", cache, status));
  // A top-level member's parent is the destination itself, so no lookup happens.
  EXPECT_TRUE(looked.empty());
}

TEST_F(ParentChain, StatusFailureOtherThanNotFoundIsAnError) {
  // Any errno other than not-found is thrown as an IoError that keeps the errno as its osCode. It
  // is not treated as a missing directory.
  LstatFn denied = [](const char*, bool&) { return EACCES; };
  try {
    check_parent_chain(dest, "a/b", cache, denied);
    FAIL() << "expected an error";
  } catch (const IoError& error) {
    EXPECT_EQ(error.kind(), IoKind::PermissionDenied);
    EXPECT_EQ(error.osCode(), EACCES);
  }
  EXPECT_FALSE(checked("a"));
}

class HardLinkReplacement : public ::testing::Test {
 protected:
  // The member carries only the fields these tests need: hard-link type, path and link name.
  TarMember link(const std::string& path, const std::string& target) {
    TarMember member;
    member.type = tar_type::kHardLink;
    member.path = path;
    member.linkName = target;
    return member;
  }
  void SetUp() override {
    writeFile(dest + "/f", "content");
    writeFile(dest + "/g", "old");
  }

  TempDir temp;
  std::string dest = canonicalize(temp.path());
  // This error is the one replace_hard_link gets back when it refuses a member. Its kind is
  // AlreadyExists because it wraps EEXIST.
  IoError unpackError = IoError::wrap("failed to unpack `g`", IoError::os(EEXIST));
};

TEST_F(HardLinkReplacement, ReplacesExistingFileAndLeavesNoTemporaryName) {
  replace_hard_link(link("g", "f"), dest, unpackError);
  struct stat f, g;
  ASSERT_EQ(::stat((dest + "/f").c_str(), &f), 0);
  ASSERT_EQ(::stat((dest + "/g").c_str(), &g), 0);
  // Equal inode numbers show that g is now a hard link to f, not a copy.
  EXPECT_EQ(f.st_ino, g.st_ino);
  // Already the same file: the rename is a no-op and the temporary link still goes away.
  replace_hard_link(link("./g", "f"), dest, unpackError);
  // Only f and g remain, so the temporary link name was removed even when the rename changed
  // nothing.
  EXPECT_EQ(listDir(dest), (std::vector<std::string>{"f", "g"}));
}

TEST_F(HardLinkReplacement, TakenTemporaryNamesAreSkipped) {
  uint64_t next = link_name_counter.load();
  // The counter is read first, so the squatter takes exactly the next temporary name
  // replace_hard_link will try.
  writeFile(dest + "/" + temporary_link_name(next), "squatter");
  replace_hard_link(link("g", "f"), dest, unpackError);
  EXPECT_EQ(readFile(dest + "/g"), "content");
  EXPECT_EQ(readFile(dest + "/" + temporary_link_name(next)), "squatter");
  // The taken name used up one counter value and the link used another, so the counter grew by at
  // least two. The squatter's content shows its file was left alone.
  EXPECT_GE(link_name_counter.load(), next + 2);
  // The name joins the process id and the counter value, so concurrent processes do not compete
  // for names.
  EXPECT_EQ(temporary_link_name(5), ".vumo-archive-link-" + std::to_string(::getpid()) + "-5");
}

TEST_F(HardLinkReplacement, UnsafeMembersGiveBackTheUnpackError) {
  TempDir outside;
  writeFile(outside / "secret", "s");
  ASSERT_EQ(::symlink("f", (dest + "/sym").c_str()), 0);
  ASSERT_EQ(::mkdir((dest + "/sub").c_str(), 0755), 0);
  const TarMember refused[] = {
      link("g", outside / "secret"),  // target outside the destination
      link("g", "../" + outside.path().substr(outside.path().rfind('/') + 1) + "/secret"),
      link("g", "sym"),   // target is a symbolic link
      link("g", "sub"),   // target is a directory
      link("../g", "f"),  // '..' in the member path
      link("/g", "f"),    // root component
      link("g", ""),      // no link name
  };
  for (const TarMember& member : refused) {
    try {
      replace_hard_link(member, dest, unpackError);
      ADD_FAILURE() << member.path << " -> " << *member.linkName;
    } catch (const IoError& error) {
      // A refused member rethrows unpackError unchanged, with the same message and kind, not an
      // error of its own.
      EXPECT_EQ(error.message(), "failed to unpack `g`") << *member.linkName;
      EXPECT_EQ(error.kind(), IoKind::AlreadyExists);
    }
  }
  // No refused attempt touched g.
  EXPECT_EQ(readFile(dest + "/g"), "old");
}

TEST_F(HardLinkReplacement, MissingTargetReportsCanonicalizationFailure) {
  try {
    replace_hard_link(link("g", "nothing"), dest, unpackError);
    FAIL();
  } catch (const IoError& error) {
    // A target that does not exist gives the NotFound and ENOENT of canonicalizing it, not
    // unpackError.
    EXPECT_EQ(error.kind(), IoKind::NotFound);
    EXPECT_EQ(error.osCode(), ENOENT);
  }
}

// Whole extractions: what a hostile archive can and cannot reach.
TEST(ExtractionPathSafety, TraversalAndAbsolutePathsStayInside) {
  TempDir temp;
  std::string archive = temp / "a.tar.gz";
  std::string dest = temp / "out";
  testing::TarBuilder tar;
  tar.file("../escape.txt", "x").file("/abs.txt", "abs").file("ok/../../escape2.txt", "y");
  // "/abs.txt" is kept as a path below dest. The two ".." paths are the ones that must not escape.
  writeFile(archive, testing::gzip(tar.finish()));
  // One and two workers are both run, the second time into the dest the first run made.
  for (uint64_t workers : {1, 2}) {
    ExtractTask task(archive, dest, workers);
    task.compute();
    ASSERT_TRUE(std::holds_alternative<ExtractSuccess>(task.outcome()));
    // All three members are counted as entries, yet only abs.txt is written. The escaping members
    // are skipped without failing the run.
    EXPECT_EQ(std::get<ExtractSuccess>(task.outcome()).entries, 3u);
  }
  EXPECT_FALSE(exists(temp / "escape.txt"));
  EXPECT_FALSE(exists(temp / "escape2.txt"));
  EXPECT_EQ(readFile(dest + "/abs.txt"), "abs");
  EXPECT_EQ(listDir(dest), std::vector<std::string>{"abs.txt"});
}

// Throws runtime_error if the extraction succeeds, so a test expecting failure stops there and
// does not read a missing error.
IoError extractFailure(const std::string& archive, const std::string& dest) {
  ExtractTask task(archive, dest, 2);
  task.compute();
  if (!std::holds_alternative<IoError>(task.outcome())) {
    throw std::runtime_error("extraction succeeded");
  }
  return std::get<IoError>(task.outcome());
}

// Also below a directory already written into: what held for the directory does not carry over
// to a link inside it.
TEST(ExtractionPathSafety, SymlinkedParentCannotCarryWritesOutside) {
  // With base "d/", "d" already exists from "d/first", so the link sits inside a directory already
  // written into.
  for (std::string base : {"", "d/"}) {
    SCOPED_TRACE(base);
    TempDir temp, outside;
    std::string archive = temp / "a.tar.gz";
    testing::TarBuilder tar;
    tar.file("d/first", "f").symlink(base + "link", outside.path());
    tar.file(base + "link/planted.txt", "x");
    writeFile(archive, testing::gzip(tar.finish()));
    IoError error = extractFailure(archive, temp / "out");
    EXPECT_EQ(error.message(),
              "trying to unpack outside of destination path: " + canonicalize(temp / "out"));
    EXPECT_EQ(error.innermost().kind, IoKind::Other);
    EXPECT_FALSE(exists(outside / "planted.txt"));
  }
}

TEST(ExtractionPathSafety, PreexistingSymlinkedParentIsNotBatchedNorFollowedOutside) {
  TempDir temp, outside;
  std::string dest = temp / "out";
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  // The symbolic link exists before extraction starts, so no member of the archive created it.
  ASSERT_EQ(::symlink(outside.path().c_str(), (dest + "/a").c_str()), 0);
  std::string archive = temp / "a.tar.gz";
  writeFile(archive, testing::gzip(testing::TarBuilder().file("a/b/c.txt", "x").finish()));
  IoError error = extractFailure(archive, dest);
  // The failure is reported while creating "a/b" under "a", before anything is written in the
  // linked directory.
  EXPECT_EQ(error.message(), "failed to create `" + canonicalize(dest) + "/a/b`");
  EXPECT_EQ(error.innermost().kind, IoKind::Other);
  EXPECT_EQ(error.innermost().osCode, std::nullopt);
  EXPECT_TRUE(listDir(outside.path()).empty());
}

TEST(ExtractionPathSafety, ExistingSymlinkAtFilePathIsReplacedNotWrittenThrough) {
  TempDir temp, outside;
  std::string dest = temp / "out";
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  writeFile(outside / "victim", "keep");
  // A file member's path already exists as a symbolic link pointing outside the destination.
  ASSERT_EQ(::symlink((outside / "victim").c_str(), (dest + "/f.txt").c_str()), 0);
  std::string archive = temp / "a.tar.gz";
  writeFile(archive, testing::gzip(testing::TarBuilder().file("f.txt", "new").finish()));
  ExtractTask task(archive, dest, 2);
  task.compute();
  ASSERT_TRUE(std::holds_alternative<ExtractSuccess>(task.outcome()));
  EXPECT_EQ(readFile(outside / "victim"), "keep");
  EXPECT_EQ(readFile(dest + "/f.txt"), "new");
  struct stat st;
  ASSERT_EQ(::lstat((dest + "/f.txt").c_str(), &st), 0);
  // lstat, not stat, shows that the path is now a regular file and not the old link.
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(ExtractionPathSafety, DirectoryMemberOverSymlinkDoesNotChmodOutside) {
  TempDir temp, outside;
  std::string dest = temp / "out";
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  // Mode 0700 is set first, so a chmod that followed the link to 0777 would show.
  ASSERT_EQ(::chmod(outside.path().c_str(), 0700), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (dest + "/d").c_str()), 0);
  std::string archive = temp / "a.tar.gz";
  writeFile(archive, testing::gzip(testing::TarBuilder().dir("d", 0777).finish()));
  IoError error = extractFailure(archive, dest);
  EXPECT_EQ(error.innermost().kind, IoKind::AlreadyExists);
  struct stat st;
  ASSERT_EQ(::stat(outside.path().c_str(), &st), 0);
  // The outside directory keeps mode 0700, so the directory member did not change it through the
  // link.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ExtractionPathSafety, NulInsideAMemberPathIsRefused) {
  // Cut at the NUL, "..\0x" would name the destination's parent, which is not ".." to the
  // component rules: the directory member would change the parent's mode.
  TempDir temp;
  // dest is box/out, so the ".." of the path names box. Box's mode 0700 is the check that it was
  // not touched.
  std::string box = temp / "box";
  std::string dest = box + "/out";
  ASSERT_EQ(::mkdir(box.c_str(), 0700), 0);
  // The explicit length keeps the NUL. The C-string constructor would stop at it and give "..".
  const std::string nulPath("..\0x", 4);
  std::string archive = temp / "a.tar.gz";
  testing::TarBuilder viaPax, viaLongName;
  // The same path is delivered both as a pax "path" record and as a GNU long name, and each must
  // be refused.
  viaPax.pax({{"path", nulPath}}).dir("ignored", 0777);
  viaLongName.longName(nulPath).dir("ignored", 0777);
  for (const auto* tar : {&viaPax, &viaLongName}) {
    writeFile(archive, testing::gzip(tar->finish()));
    IoError error = extractFailure(archive, dest);
    EXPECT_EQ(error.innermost().kind, IoKind::InvalidInput);
    EXPECT_EQ(error.innermost().osCode, std::nullopt);
    struct stat st;
    ASSERT_EQ(::stat(box.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST(ExtractionPathSafety, HardLinksOutOfTheTreeFail) {
  TempDir temp, outside;
  writeFile(outside / "secret", "s");
  std::string name = outside.path().substr(outside.path().rfind('/') + 1);
  // One target is absolute. The other climbs from out/h out of temp and into the sibling temporary
  // directory.
  const std::string targets[] = {outside / "secret", "../../" + name + "/secret"};
  for (const std::string& target : targets) {
    std::string archive = temp / "a.tar.gz";
    writeFile(archive, testing::gzip(testing::TarBuilder().hardlink("h", target).finish()));
    IoError error = extractFailure(archive, temp / "out");
    EXPECT_EQ(error.innermost().kind, IoKind::Other) << target;
    // No link was created even though the member failed.
    EXPECT_FALSE(exists(temp / "out/h"));
  }
}

TEST(ExtractionPathSafety, HardLinkArchiveExtractsTwice) {
  TempDir temp;
  std::string archive = temp / "a.tar.gz";
  std::string dest = temp / "out";
  writeFile(archive,
            testing::gzip(testing::TarBuilder().file("f", "data").hardlink("g", "f").finish()));
  // The second run meets f and g already there, with g already linked to f, and must still
  // succeed.
  for (int run = 0; run < 2; ++run) {
    ExtractTask task(archive, dest, 2);
    task.compute();
    ASSERT_TRUE(std::holds_alternative<ExtractSuccess>(task.outcome())) << run;
  }
  EXPECT_EQ(listDir(dest), (std::vector<std::string>{"f", "g"}));
  EXPECT_EQ(readFile(dest + "/g"), "data");
}

}  // namespace
}  // namespace vumo::archive
