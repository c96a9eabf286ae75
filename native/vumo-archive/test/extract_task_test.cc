#include "extract_task.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "../../testing/bounded_child.h"
#include "tar_fixture.h"
#include "tar_unpack.h"

namespace vumo::archive {
namespace {

using testing::exists;
using testing::listDir;
using testing::readFile;
using testing::TarBuilder;
using testing::TempDir;
using testing::writeFile;

class Extract : public ::testing::Test {
 protected:
  // Writes `gz` as the archive and extracts it into out/.
  const std::variant<std::monostate, ExtractSuccess, IoError>& run(const std::string& gz,
                                                                   uint64_t workers = 2) {
    writeFile(archive, gz);
    task.emplace(archive, dest, workers);
    task->compute();
    return task->outcome();
  }
  uint32_t entries(const std::string& gz, uint64_t workers = 2) {
    const auto& outcome = run(gz, workers);
    if (const auto* error = std::get_if<IoError>(&outcome)) {
      ADD_FAILURE() << error->what();
      return 0;
    }
    return std::get<ExtractSuccess>(outcome).entries;
  }
  IoError failure(const std::string& gz) {
    const auto& outcome = run(gz);
    if (!std::holds_alternative<IoError>(outcome)) throw std::runtime_error("no failure");
    return std::get<IoError>(outcome);
  }
  uint32_t mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat((dest + "/" + path).c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  TempDir temp;
  std::string archive = temp / "archive.tar.gz";
  std::string dest = temp / "new/out";
  std::optional<ExtractTask> task;
};

TEST_F(Extract, EmptyArchiveCreatesTheDestination) {
  EXPECT_EQ(entries(testing::gzip(std::string(1024, '\0'))), 0u);
  EXPECT_TRUE(listDir(dest).empty());
  EXPECT_GE(std::get<ExtractSuccess>(task->outcome()).durationMs, 0.0);
}

TEST_F(Extract, DirectoriesAreFinalizedLastWithTheirModes) {
  TarBuilder tar;
  tar.dir("d", 0555).file("d/f", "hello", 0600).dir("d/sub", 0750).file("d/sub/g", "x", 0755);
  EXPECT_EQ(entries(testing::gzip(tar.finish()), 1), 4u);
  EXPECT_EQ(readFile(dest + "/d/f"), "hello");
  EXPECT_EQ(mode("d"), 0555u);
  EXPECT_EQ(mode("d/sub"), 0750u);
  EXPECT_EQ(mode("d/f"), 0600u);
  EXPECT_EQ(mode("d/sub/g"), 0755u);
  struct stat st;
  ASSERT_EQ(::stat((dest + "/d/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000000);
}

TEST_F(Extract, ModeBitsBeyondPermissionsAreDropped) {
  EXPECT_EQ(entries(testing::gzip(TarBuilder().file("s", "x", 06755).finish())), 1u);
  EXPECT_EQ(mode("s"), 0755u);
}

// Device nodes, FIFOs and global pax headers are counted and skipped: nothing is made for them,
// not even their parent directories.
TEST_F(Extract, MembersOfTypesNotWrittenLeaveNothingOnDisk) {
  const testing::Member cases[] = {
      {"dev/null0", '3', "", 0666},
      {"dev/disk9", '4', "", 0666},
      {"pipes/fifo", '6', "", 0666},
      {"tmp/GlobalHead.1.1", 'g', "17 comment=hello\n"},
  };
  for (const auto& member : cases) {
    SCOPED_TRACE(member.path);
    EXPECT_EQ(entries(testing::gzip(TarBuilder().add(member).finish())), 1u);
    EXPECT_TRUE(listDir(dest).empty());
  }
}

TEST_F(Extract, ManyFilesAcrossBatchesAndTheSizeBoundary) {
  TarBuilder tar;
  for (int i = 0; i < 40; ++i) tar.file("f/" + std::to_string(i) + ".txt", std::to_string(i));
  tar.file("exact", std::string(1048576, 'e')).file("over", std::string(1048577, 'o'));
  tar.file("A.txt", "upper").file("a.txt", "lower");
  EXPECT_EQ(entries(testing::gzip(tar.finish())), 44u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(readFile(dest + "/f/" + std::to_string(i) + ".txt"), std::to_string(i));
  }
  EXPECT_EQ(readFile(dest + "/exact").size(), 1048576u);
  EXPECT_EQ(readFile(dest + "/over").size(), 1048577u);
  EXPECT_EQ(readFile(dest + "/a.txt"), "lower");
}

TEST_F(Extract, LaterMembersOverwriteInArchiveOrder) {
  TarBuilder tar;
  tar.file("x", "first").file("big", std::string(2000000, 'b')).file("x", "second");
  tar.file("sp ace", "seq").file("x", "third");
  EXPECT_EQ(entries(testing::gzip(tar.finish())), 5u);
  EXPECT_EQ(readFile(dest + "/x"), "third");
  EXPECT_EQ(readFile(dest + "/sp ace"), "seq");
}

TEST_F(Extract, FileThenPathBelowItFails) {
  IoError error = failure(testing::gzip(TarBuilder().file("x", "f").file("x/y", "g").finish()));
  EXPECT_EQ(error.innermost().kind, IoKind::NotADirectory);
  EXPECT_EQ(readFile(dest + "/x"), "f");
}

TEST_F(Extract, SymlinksLongNamesAndPaxMembers) {
  std::string longPath = std::string(130, 'l') + "/" + std::string(120, 'm');
  TarBuilder tar;
  tar.longName(longPath).file(longPath.substr(0, 100), "gnu");
  tar.pax({{"path", "pax/" + std::string(200, 'p')}}).file("ignored", "pax");
  tar.symlink("link", "pax").file("link/after", "through link");
  tar.add({"pax/fifo", '6', "", 0600});
  EXPECT_EQ(entries(testing::gzip(tar.finish())), 5u);
  EXPECT_EQ(readFile(dest + "/" + longPath), "gnu");
  EXPECT_EQ(readFile(dest + "/pax/" + std::string(200, 'p')), "pax");
  EXPECT_EQ(readFile(dest + "/pax/after"), "through link");
  EXPECT_FALSE(exists(dest + "/pax/fifo"));
}

TEST_F(Extract, PaxSizeOverridesTheHeader) {
  TarBuilder tar;
  tar.pax({{"size", "5"}}).raw(testing::ustarHeader({"p", '0', ""}) + std::string(512, 'q'));
  tar.file("next", "n");
  EXPECT_EQ(entries(testing::gzip(tar.finish())), 2u);
  EXPECT_EQ(readFile(dest + "/p"), "qqqqq");
  EXPECT_EQ(readFile(dest + "/next"), "n");
}

TEST_F(Extract, PaxGlobalHeaderIsAMemberAndBadPaxRecordsFail) {
  TarBuilder tar;
  tar.add({"global", 'g', "17 comment=hello\n"}).file("f", "x");
  EXPECT_EQ(entries(testing::gzip(tar.finish())), 2u);
  EXPECT_EQ(listDir(dest), std::vector<std::string>{"f"});

  TarBuilder bad;
  bad.add({"PaxHeaders/f", 'x', "99 path=broken\n"}).file("g", "y");
  IoError error = failure(testing::gzip(bad.finish()));
  EXPECT_EQ(error.innermost().kind, IoKind::Other);
  EXPECT_FALSE(exists(dest + "/g"));
}

// A malformed pax record ends the extraction whatever path its member would take.
TEST_F(Extract, MalformedPaxFailsOnEveryPath) {
  const std::string badPax = "99 path=broken\n";
  auto withBadPax = [&](TarBuilder tar, const testing::Member& member) {
    return tar.add({"PaxHeaders/m", 'x', badPax}).add(member).file("after", "a").finish();
  };
  const std::pair<const char*, std::string> cases[] = {
      {"small file", withBadPax(TarBuilder(), {"f", '0', "x"})},
      {"large file", withBadPax(TarBuilder(), {"f", '0', std::string(1048577, 'l')})},
      {"symlink", withBadPax(TarBuilder(), {"f", '2', "", 0777, "target"})},
      {"after a symlink", withBadPax(TarBuilder().symlink("l", "t"), {"f", '0', "x"})},
      {"directory", withBadPax(TarBuilder(), {"f", '5', ""})},
  };
  for (const auto& [name, tar] : cases) {
    SCOPED_TRACE(name);
    IoError error = failure(testing::gzip(tar));
    EXPECT_EQ(error.message(), "malformed pax extension");
    EXPECT_EQ(error.innermost().kind, IoKind::Other);
    EXPECT_FALSE(exists(dest + "/f"));
    EXPECT_FALSE(exists(dest + "/after"));
  }
}

// Long-name, long-link and pax records are held whole, so one larger than any real archive needs
// is refused before it is read.
TEST_F(Extract, ExtensionRecordsOverTheLimitAreRefused) {
  const std::string big(kMaxExtensionRecord + 1, 'a');
  for (char type : {'L', 'K', 'x'}) {
    SCOPED_TRACE(type);
    std::string tar = TarBuilder().add({"././@LongLink", type, big}).file("f", "x").finish();
    IoError error = failure(testing::gzip(tar));
    EXPECT_EQ(error.innermost().kind, IoKind::InvalidInput);
    EXPECT_FALSE(exists(dest + "/f"));
  }
  // A record at the limit is read.
  std::string comment = "comment=" + std::string(kMaxExtensionRecord - 17, 'c') + "\n";
  std::string record = std::to_string(comment.size() + 8) + " " + comment;
  ASSERT_EQ(record.size(), kMaxExtensionRecord);
  EXPECT_EQ(entries(testing::gzip(TarBuilder().add({"x", 'x', record}).file("f", "x").finish())),
            1u);
}

// A symbolic link member replaces an empty directory at its path; a non-empty one stays.
TEST_F(Extract, SymlinkReplacesAnEmptyDirectory) {
  ASSERT_EQ(::system(("mkdir -p '" + dest + "/empty' '" + dest + "/full'").c_str()), 0);
  writeFile(dest + "/full/keep", "k");
  EXPECT_EQ(entries(testing::gzip(TarBuilder().symlink("empty", "elsewhere").finish())), 1u);
  char target[64] = {};
  ASSERT_GT(::readlink((dest + "/empty").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "elsewhere");

  IoError error = failure(testing::gzip(TarBuilder().symlink("full", "elsewhere").finish()));
  EXPECT_EQ(error.innermost().kind, IoKind::IsADirectory);
  EXPECT_EQ(readFile(dest + "/full/keep"), "k");
}

// The archive is opened without blocking: a FIFO or a directory there is refused with the OS
// error's kind.
TEST_F(Extract, ArchiveThatIsNotARegularFileIsRefused) {
  std::string fifo = temp / "fifo.tar.gz";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, int> cases[] = {{fifo, EINVAL}, {temp.path(), EISDIR}};
  for (const auto& [path, errnum] : cases) {
    SCOPED_TRACE(path);
    ExtractTask task(path, dest, 2);
    task.compute();
    const auto* error = std::get_if<IoError>(&task.outcome());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->innermost().osCode, errnum);
    EXPECT_EQ(error->innermost().kind, kindForErrno(errnum));
  }
  EXPECT_FALSE(exists(dest));
}

TEST_F(Extract, DataAfterTheEndBlocksIsIgnored) {
  std::string tar = TarBuilder().file("f", "x").finish() + std::string(3000, 'j');
  EXPECT_EQ(entries(testing::gzip(tar)), 1u);
}

// Every gzip member is read. Bytes after the gzip data are let be once the archive has ended at
// its end blocks; an archive without them, followed by such bytes, may have lost members to them.
TEST_F(Extract, EveryGzipMemberAndWhatFollows) {
  std::string tar = TarBuilder().file("a", "1").file("b", std::string(3000, 'b')).finish();
  std::string body = TarBuilder().file("a", "1").body();
  const std::pair<const char*, std::string> read[] = {
      {"split inside a member's data", testing::gzip(tar.substr(0, 1500)) +
                                           testing::gzip(tar.substr(1500, 1000)) +
                                           testing::gzip(tar.substr(2500))},
      {"end blocks, then garbage", testing::gzip(tar) + "garbage"},
  };
  for (const auto& [name, gz] : read) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(dest);
    EXPECT_EQ(entries(gz), 2u);
    EXPECT_EQ(readFile(dest + "/b"), std::string(3000, 'b'));
  }
  EXPECT_EQ(entries(testing::gzip(body) + std::string(700, '\0')), 1u);
  IoError error = failure(testing::gzip(body) + "garbage");
  EXPECT_EQ(error.kind(), IoKind::InvalidInput);
}

TEST_F(Extract, TruncationAndCorruptionFail) {
  // The tar data ends inside a small member's data, the gzip stream itself is complete.
  std::string tar = TarBuilder().file("a", "1").file("b", std::string(3000, 'b')).body();
  IoError truncated = failure(testing::gzip(tar.substr(0, 2048)));
  EXPECT_EQ(truncated.message(), "truncated tar entry");
  EXPECT_EQ(truncated.innermost().kind, IoKind::UnexpectedEof);
  EXPECT_EQ(truncated.innermost().osCode, std::nullopt);

  // Same inside a large member written in sequence.
  std::string large = TarBuilder().file("big", std::string(2000000, 'b')).body();
  EXPECT_EQ(failure(testing::gzip(large.substr(0, 1000000))).innermost().kind,
            IoKind::UnexpectedEof);

  std::string gz = testing::gzip(TarBuilder().file("a", std::string(5000, 'a')).finish());
  EXPECT_EQ(failure(gz.substr(0, gz.size() - 20)).innermost().kind, IoKind::UnexpectedEof);
  std::string badCrc = gz;
  badCrc[badCrc.size() - 6] ^= 1;
  IoError crc = failure(badCrc);
  EXPECT_EQ(crc.kind(), IoKind::InvalidInput);
  EXPECT_EQ(readFile(dest + "/a"), std::string(5000, 'a'));  // written before the check
  EXPECT_EQ(failure("plain text, not gzip").kind(), IoKind::InvalidInput);
}

// Asked to stop, an extraction ends before the next member, or inside a member's data, whose
// reads look at the request; it fails with kind Interrupted and leaves what it wrote.
TEST_F(Extract, StopsWhenAsked) {
  auto stop = std::make_shared<std::atomic<bool>>(true);
  writeFile(archive, testing::gzip(TarBuilder().file("f", "x").finish()));
  ExtractTask stopped(archive, dest, 2, stop);
  stopped.compute();
  const auto* error = std::get_if<IoError>(&stopped.outcome());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind(), IoKind::Interrupted);
  EXPECT_TRUE(listDir(dest).empty());

  // The stop is raised once the member's data has begun to flow.
  class RaisesOnRead : public ByteSource {
   public:
    RaisesOnRead(const std::string& bytes, std::atomic<bool>& flag)
        : memory_(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), flag_(flag) {}
    size_t read(uint8_t* out, size_t capacity) override {
      if (++reads_ == 3) flag_ = true;
      return memory_.read(out, std::min<size_t>(capacity, 65536));
    }

   private:
    MemorySource memory_;
    std::atomic<bool>& flag_;
    int reads_ = 0;
  };
  stop->store(false);
  std::string tar = TarBuilder().file("big", std::string(4 << 20, 'd')).finish();
  RaisesOnRead raising(tar, *stop);
  StoppableSource stream(raising, stop.get());
  TarReader reader(stream);
  TarMember member;
  ASSERT_TRUE(reader.next(member));
  PathTree tree;
  const UnpackContext context{canonicalize(dest), &tree, stop.get()};
  try {
    unpackIn(member, &reader.data(), context);
    FAIL() << "not stopped";
  } catch (const IoError& stoppedWrite) {
    EXPECT_EQ(stoppedWrite.innermost().kind, IoKind::Interrupted);
  }
  EXPECT_LT(readFile(dest + "/big").size(), size_t{4} << 20);
}

TEST_F(Extract, MissingArchiveAndBadWorkerCount) {
  writeFile(archive, "");
  ExtractTask missing(temp / "nope.tar.gz", dest, 2);
  missing.compute();
  const auto& error = std::get<IoError>(missing.outcome());
  EXPECT_EQ(error.kind(), IoKind::NotFound);
  EXPECT_EQ(error.osCode(), ENOENT);

  writeFile(archive, testing::gzip(TarBuilder().finish()));
  ExtractTask three(archive, dest, 3);
  three.compute();
  const auto& workers = std::get<IoError>(three.outcome());
  EXPECT_EQ(workers.message(), "file workers must be between 1 and 2");
  EXPECT_EQ(workers.kind(), IoKind::InvalidInput);
  EXPECT_FALSE(exists(dest));
}

TEST_F(Extract, PathsHoldingANulAreRefusedNotCutShort) {
  // Cut at the NUL, each path would name an existing file or directory.
  writeFile(archive, testing::gzip(TarBuilder().file("f", "x").finish()));
  ASSERT_EQ(::mkdir(dest.substr(0, dest.rfind('/')).c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  const std::string nul(1, '\0');
  const std::pair<std::string, std::string> cases[] = {
      {archive + nul + ".other", dest},
      {archive, dest + nul + "/../elsewhere"},
  };
  for (const auto& [archivePath, destination] : cases) {
    ExtractTask task(archivePath, destination, 2);
    task.compute();
    const auto* error = std::get_if<IoError>(&task.outcome());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind(), IoKind::InvalidInput);
    EXPECT_EQ(error->innermost().osCode, std::nullopt);
  }
  EXPECT_TRUE(listDir(dest).empty());
}

TEST_F(Extract, NonEmptyDestinationKeepsWorking) {
  ASSERT_EQ(::system(("mkdir -p '" + dest + "/keep/sub'").c_str()), 0);
  writeFile(dest + "/keep/old", "old");
  TarBuilder tar;
  tar.file("keep/new", "new").file("keep/sub/deeper/f", "f").file("fresh/g", "g");
  EXPECT_EQ(entries(testing::gzip(tar.finish())), 3u);
  EXPECT_EQ(readFile(dest + "/keep/old"), "old");
  EXPECT_EQ(readFile(dest + "/keep/sub/deeper/f"), "f");
  EXPECT_EQ(readFile(dest + "/fresh/g"), "g");
}

TEST_F(Extract, ArchiveMadeBySystemTar) {
  std::string src = temp / "src";
  std::string cmd = "mkdir -p '" + src + "/d/e' && printf hi > '" + src + "/d/e/f' && ln -s f '" +
                    src + "/d/e/l' && ln '" + src + "/d/e/f' '" + src + "/d/h' && cd '" + src +
                    "' && tar -czf '" + archive + "' d 2>/dev/null";
  if (::system(cmd.c_str()) != 0) GTEST_SKIP() << "no system tar";
  ExtractTask task(archive, dest, 2);
  task.compute();
  ASSERT_TRUE(std::holds_alternative<ExtractSuccess>(task.outcome()));
  EXPECT_EQ(std::get<ExtractSuccess>(task.outcome()).entries, 5u);
  EXPECT_EQ(readFile(dest + "/d/e/l"), "hi");
  EXPECT_EQ(readFile(dest + "/d/h"), "hi");
}

}  // namespace
}  // namespace vumo::archive

namespace vumo::archive {
namespace {

// A long-name record that claims gigabytes but holds a few bytes is refused without first taking
// the memory it claims. Run in a child whose address space is capped.
TEST(ExtractLimits, ExtensionRecordClaimingMoreThanTheArchiveHolds) {
  TempDir temp;
  std::string header = testing::ustarHeader({"././@LongLink", 'L', ""});
  std::memcpy(&header[124], "77777777777", 11);  // 8 GiB - 1
  std::memset(&header[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  std::snprintf(&header[148], 8, "%06o", sum);
  std::string archive = temp / "a.tar.gz";
  writeFile(archive, testing::gzip(header + std::string(100, 'a')));

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit limit = {size_t{1} << 30, size_t{1} << 30};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(10);
    ExtractTask task(archive, temp / "out", 2);
    task.compute();
    const auto* error = std::get_if<IoError>(&task.outcome());
    ::_exit(error == nullptr ? 1 : error->innermost().kind == IoKind::InvalidInput ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Folders one inside another, opened from `root` one at a time as a path too long for one call
// must be; the last one's descriptor, or -1.
int openDeep(const std::string& root, const std::vector<std::string>& names) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& name : names) {
    int next = fd < 0 ? -1 : ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0) ::close(fd);
    fd = next;
  }
  return fd;
}

// The permission bits of `name` in the folder `fd` (which it closes).
uint32_t modeIn(int fd, const std::string& name) {
  struct stat st {};
  bool found = fd >= 0 && ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (fd >= 0) ::close(fd);
  return found ? st.st_mode & 07777 : 0;
}

// A member named by 40,000 bytes of path costs what its length costs: its 19,999 folders are made
// one inside another, in time and memory that grow with the path.
TEST(ExtractLimits, PathLongerThanOneCallTakesIsWrittenAtTheCostOfItsLength) {
  TempDir temp;
  std::string name;
  for (int i = 0; i < 19999; ++i) name += "a/";
  name += "f";
  std::string archive = temp / "a.tar.gz";
  writeFile(archive, testing::gzip(TarBuilder()
                                       .longName(name)
                                       .file(name.substr(0, 100), "deep")
                                       .file("after", "a")
                                       .finish()));
  std::string out = temp / "out";
  int status = vumo::testing::runBounded(
      [&] {
        ExtractTask task(archive, out, 2);
        task.compute();
        const auto* success = std::get_if<ExtractSuccess>(&task.outcome());
        return success && success->entries == 2;
      },
      size_t{64} << 20);
  EXPECT_EQ(status, 0) << vumo::testing::describeExit(status);
  int fd = openDeep(out, std::vector<std::string>(19999, "a"));
  ASSERT_GE(fd, 0);
  char data[8] = {};
  int file = ::openat(fd, "f", O_RDONLY);
  EXPECT_EQ(::read(file, data, sizeof data), 4);
  EXPECT_STREQ(data, "deep");
  ::close(file);
  ::close(fd);
  EXPECT_EQ(readFile(out + "/after"), "a");
}

// Folder members kept to the end cost their place in the tree of folders and their mode: a chain
// of 3,000 folder members one inside another, and 64 members whose names are 1 MiB each, are
// finished in little memory, deepest first. Names that would hold more than the tree's limit
// fail with a clear error, early.
TEST(ExtractLimits, FoldersKeptToTheEndCostLittle) {
  TempDir temp;
  std::string component(255, 'c');
  std::string prefix;
  while (prefix.size() + 256 < 1048000) prefix += component + "/";
  std::vector<std::string> prefixNames(prefix.size() / 256, component);
  // Folder members named `head` + the prefix + `tail`, as gzip members of their own so that the
  // prefix is compressed once.
  const std::string gzPrefix = testing::gzip(prefix);
  auto longFolder = [&](const std::string& head, const std::string& tail) {
    std::string name = head + prefix + tail;
    std::string record = TarBuilder().longName(name).body();
    std::string header = record.substr(0, 512) + head;
    std::string rest = record.substr(512 + head.size() + prefix.size());
    rest += testing::ustarHeader({name.substr(0, 100), '5', "", 0750});
    return testing::gzip(header) + gzPrefix + testing::gzip(rest);
  };
  TarBuilder chain;
  std::string path;
  for (int i = 0; i < 3000; ++i) {
    path += "d/";
    chain.longName(path).add({path.substr(0, 100), '5', "", 0700});
  }
  chain.longName(path + "f").file(path.substr(0, 100), "bottom");
  std::string longNames, tooMany;
  for (int i = 0; i < 64; ++i) {
    longNames += longFolder("", "x" + std::to_string(i) + "/");
    tooMany += longFolder("y" + std::to_string(i) + "/", "");
  }
  const std::string end = testing::gzip(std::string(1024, '\0'));
  struct Case {
    const char* name;
    std::string gz;
    size_t bound;
  } cases[] = {
      {"chain", testing::gzip(chain.finish()), size_t{48} << 20},
      {"long names", longNames + end, size_t{48} << 20},
      {"past the limit", tooMany + end, size_t{128} << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string which = c.name;
    std::string archive = temp / "a.tar.gz", out = temp / "out";
    writeFile(archive, c.gz);
    int status = vumo::testing::runBounded(
        [&] {
          ExtractTask task(archive, out, 2);
          task.compute();
          if (which == "past the limit") {
            const auto* error = std::get_if<IoError>(&task.outcome());
            return error && error->kind() == IoKind::InvalidInput &&
                   error->message().find("folders need more than") != std::string::npos;
          }
          return std::holds_alternative<ExtractSuccess>(task.outcome());
        },
        c.bound);
    EXPECT_EQ(status, 0) << vumo::testing::describeExit(status);
    if (which == "chain") {
      std::vector<std::string> folders(2999, "d");
      EXPECT_EQ(modeIn(openDeep(out, folders), "d"), 0700u);
      folders.resize(1000);
      EXPECT_EQ(modeIn(openDeep(out, folders), "d"), 0700u);
      EXPECT_EQ(modeIn(openDeep(out, {}), "d"), 0700u);
    } else if (which == "long names") {
      EXPECT_EQ(modeIn(openDeep(out, prefixNames), "x0"), 0750u);
      EXPECT_EQ(modeIn(openDeep(out, prefixNames), "x63"), 0750u);
    } else {
      EXPECT_TRUE(listDir(out).empty());
    }
    testing::removeTree(out);
  }
}

// A directory whose mode leaves out read permission is set again on a later member of the same
// path: setting a mode needs no right to list the directory. Run by an unprivileged child, since
// root may read anything.
TEST(ExtractPermissions, UnreadableDirectoryGetsItsModeAgain) {
  TempDir temp;
  std::string root = temp / "root";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
  std::string archive = root + "/a.tar.gz";
  writeFile(archive, testing::gzip(TarBuilder().dir("d", 0311).dir("d", 0311).finish()));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod(archive.c_str(), 0644), 0);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    ExtractTask task(archive, root + "/out", 2);
    task.compute();
    ::_exit(std::holds_alternative<ExtractSuccess>(task.outcome()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st;
  ASSERT_EQ(::lstat((root + "/out/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0311u);
}

// A refused create reports the unpacker's message with the OS error's kind and number. Run by
// an unprivileged child when the tests run as root, since root is never refused.
TEST(ExtractPermissions, RefusedCreateIsPermissionDenied) {
  TempDir temp;
  std::string dest = temp / "locked";
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  std::string archive = temp / "a.tar.gz";
  writeFile(archive, testing::gzip(TarBuilder().file("f.txt", "x").finish()));
  ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(archive.c_str(), 0644), 0);

  auto attempt = [&]() -> int {
    ExtractTask task(archive, dest, 2);
    task.compute();
    const auto* error = std::get_if<IoError>(&task.outcome());
    if (!error) return 1;
    if (error->message().rfind("failed to unpack `", 0) != 0) return 2;
    if (error->innermost().kind != IoKind::PermissionDenied) return 3;
    if (error->innermost().osCode != EACCES) return 4;
    return 0;
  };
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(dest.c_str(), 0555), 0);
    EXPECT_EQ(attempt(), 0);
    return;
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    ::_exit(attempt());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(exists(dest + "/f.txt"));
}

}  // namespace
}  // namespace vumo::archive
