/*
 * Exercises the platform file helpers against a real temporary directory: exact-mode directory
 * creation, atomic replacement with cleanup of temporaries that dead writers left, and bounded
 * reads that do not block. It also covers user directory paths and volume capacity. It then tests
 * UserDefaults, which keeps string keys in a per-domain preferences plist under a home folder and
 * refuses to write a file its own reader would reject. Last comes the simulated disk image tool,
 * whose listing comes from a sim override, then environment variables, then a default. The
 * environment and sim desktop are shared process state, so the last test resets them on entry and
 * exit.
 */
#include "vumo/platform/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "../../testing/binary_plist.h"
#include "../../testing/bounded_child.h"
#include "../../testing/temp_dir.h"
#include "vumo/platform/disk_image_tool.h"
#include "vumo/platform/sim_control.h"
#include "vumo/platform/user_defaults.h"

namespace vumo::platform {
namespace {

namespace fs = std::filesystem;

// Permission and special bits of the item, following links; a failed stat leaves st zeroed, so a
// missing path reads as mode 0.
uint32_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Counts the real entries ("." and ".." excluded), which shows that no temporary sibling outlives
// a write.
size_t entriesIn(const std::string& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(FileIo, CreatesDirectoriesWithExactModeAndKeepsExistingOnes) {
  vumo::testing::TempDir temp;
  ::chmod(temp.path().c_str(), 0755);
  // The parent was pinned to 0755 first so any change to it would show below; every new level,
  // intermediate ones included, must get exactly 0700.
  ASSERT_EQ(createDirectories(temp / "a/b/c", 0700), 0);
  EXPECT_EQ(modeOf(temp / "a"), 0700u);
  EXPECT_EQ(modeOf(temp / "a/b/c"), 0700u);
  EXPECT_EQ(modeOf(temp.path()), 0755u);
  // An existing directory is success and keeps its mode: 0755 here does not replace the 0700 it
  // was made with.
  EXPECT_EQ(createDirectories(temp / "a/b/c", 0755), 0);
  EXPECT_EQ(modeOf(temp / "a/b/c"), 0700u);
  ASSERT_EQ(replaceFileAtomically(temp / "file", "x"), 0);
  // A file where a directory is needed gives ENOTDIR whether it is the last component or one in
  // the middle.
  EXPECT_EQ(createDirectories(temp / "file", 0700), ENOTDIR);
  EXPECT_EQ(createDirectories(temp / "file/sub", 0700), ENOTDIR);
}

TEST(FileIo, AtomicWritesReplaceContentAndLeaveNoTemporaryFile) {
  vumo::testing::TempDir temp;
  std::string path = temp / "data.json";
  ASSERT_EQ(replaceFileAtomically(path, "old", 0600), 0);
  EXPECT_EQ(modeOf(path), 0600u);
  ASSERT_EQ(replaceFileAtomically(path, "new"), 0);
  std::string content;
  ASSERT_EQ(readFile(path, content, 16), 0);
  EXPECT_EQ(content, "new");
  // Only data.json remains, so the temporary each write went through is gone.
  EXPECT_EQ(entriesIn(temp.path()), 1u);

  // Into a missing directory: an error, and nothing created.
  EXPECT_EQ(replaceFileAtomically(temp / "missing/data.json", "x"), ENOENT);
  EXPECT_EQ(readFile(temp / "missing/data.json", content, 16), ENOENT);
  // Reading a directory fails with EISDIR; removing twice reports ENOENT the second time rather
  // than success.
  EXPECT_EQ(readFile(temp.path(), content, 16), EISDIR);
  EXPECT_EQ(removeFile(path), 0);
  EXPECT_EQ(removeFile(path), ENOENT);
}

// Temporary files that a killed writer left are removed the next time the folder is written:
// only names of the atomic writer's own shape, and only when their writer process is gone.
TEST(FileIo, AtomicWritesRemoveTemporaryFilesOfGoneWriters) {
  vumo::testing::TempDir temp;
  const std::string dead = std::to_string(INT32_MAX);  // above any pid_max
  const std::string live = std::to_string(::getpid());
  // Names of the shape ".<target>.tmp-<pid>-<digits>-<digits>" whose pid is INT32_MAX are removed,
  // even for a target other than the one written.
  const std::vector<std::string> gone = {
      ".data.json.tmp-" + dead + "-0-123",
      ".other.json.tmp-" + dead + "-17-4000000000",
  };
  // Each kept name breaks one part of that shape or belongs to a live writer: the current pid, a
  // missing field, no leading dot, a trailing letter, pid 0, a pid too long for any integer.
  const std::vector<std::string> kept = {
      ".data.json.tmp-" + live + "-0-123",  // a write in progress
      ".data.json.tmp-" + dead + "-0",      // not the writer's shape
      "data.json.tmp-" + dead + "-0-1",
      ".data.json.tmp-" + dead + "-0-1x",
      ".data.json.tmp-0-0-1",
      ".data.json.tmp-99999999999999999999-0-1",
  };
  for (const auto& name : gone) std::ofstream(temp / name) << "{";
  for (const auto& name : kept) std::ofstream(temp / name) << "{";
  ::mkdir((temp / (".dir.tmp-" + dead + "-1-1")).c_str(), 0700);

  // The sweep happens as part of this write; nothing else is called.
  ASSERT_EQ(replaceFileAtomically(temp / "data.json", "{}"), 0);
  for (const auto& name : gone) EXPECT_FALSE(fs::exists(temp / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(temp / name)) << name;
  // A directory with the writer's name shape is left alone.
  EXPECT_TRUE(fs::is_directory(temp / (".dir.tmp-" + dead + "-1-1")));
}

// A file someone else placed never blocks, never costs more than the caller allows, and a
// refused final link stays refused.
TEST(FileIo, ReadingAFileFromOutsideNeverBlocksAndIsBounded) {
  vumo::testing::TempDir temp;
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(replaceFileAtomically(temp / "four", "1234"), 0);
  ::symlink((temp / "four").c_str(), (temp / "link").c_str());
  ::symlink("/dev/zero", (temp / "zero").c_str());
  // Each case gives a path, a read limit in bytes, the final-link rule, and the expected errno or
  // content. FIFOs, devices and links to them give EINVAL. A limit below the 4-byte size (3 or 0)
  // gives EFBIG, while exactly 4 or SIZE_MAX reads it whole.
  struct Case {
    std::string path;
    size_t max;
    FinalLink link;
    int error;
    std::string content;
  } cases[] = {
      {temp / "fifo", 16, FinalLink::Follow, EINVAL, ""},
      {temp / "zero", 16, FinalLink::Follow, EINVAL, ""},
      {"/dev/null", 16, FinalLink::Follow, EINVAL, ""},
      {temp / "four", 4, FinalLink::Follow, 0, "1234"},
      {temp / "four", 3, FinalLink::Follow, EFBIG, ""},
      {temp / "four", 0, FinalLink::Follow, EFBIG, ""},
      {temp / "four", SIZE_MAX, FinalLink::Follow, 0, "1234"},
      {temp / "link", 16, FinalLink::Follow, 0, "1234"},
      {temp / "link", 16, FinalLink::Refuse, ELOOP, ""},
      {temp.path(), 16, FinalLink::Follow, EISDIR, ""},
  };
  for (const Case& c : cases) {
    // Preset so the failing cases can prove readFile leaves its output untouched.
    std::string content = "untouched";
    EXPECT_EQ(readFile(c.path, content, c.max, c.link), c.error) << c.path << " " << c.max;
    EXPECT_EQ(content, c.error ? "untouched" : c.content) << c.path;
  }
  // A file under /proc claims no size and still reads whole.
  std::string status;
  // A 1 MiB limit is ample; the file reports size 0 yet must still be read to its end.
  ASSERT_EQ(readFile("/proc/self/status", status, 1 << 20), 0);
  EXPECT_NE(status.find("Pid:"), std::string::npos);
  // The descriptor comes back blocking, ready for ordinary reads.
  UniqueFd fd;
  // The FIFO case returning instead of hanging, together with this flag check, shows the open does
  // not block yet hands back a blocking descriptor.
  ASSERT_EQ(openRegularFile(temp / "four", fd), 0);
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(FileIo, UserDirectoriesAndVolumeCapacity) {
  // The trailing slash of the home is dropped, and "/" gives "/Library/..." rather than a double
  // slash.
  EXPECT_EQ(userApplicationSupportDirectory("/Users/me/"), "/Users/me/Library/Application Support");
  EXPECT_EQ(userApplicationSupportDirectory("/"), "/Library/Application Support");
  vumo::testing::TempDir temp;
  auto free = volumeAvailableCapacity(temp.path());
  ASSERT_TRUE(free);
  EXPECT_GE(*free, 0);
  // A missing path gives an empty optional, not a capacity of zero.
  EXPECT_FALSE(volumeAvailableCapacity(temp / "missing"));
}

TEST(UserDefaults, StoresStringsInThePreferencesFileKeepingOtherKeys) {
  vumo::testing::TempDir home;
  UserDefaults defaults("com.example.test", home.path());
  // The file lives at <home>/Library/Preferences/<domain>.plist.
  EXPECT_EQ(defaults.path(), home / "Library/Preferences/com.example.test.plist");
  EXPECT_FALSE(defaults.stringForKey("a"));
  ASSERT_TRUE(defaults.setString("a", "1"));
  ASSERT_TRUE(defaults.setString("b", "two"));
  // The preferences file is written with mode 0600.
  EXPECT_EQ(modeOf(defaults.path()), 0600u);

  // A new instance reads from disk, so both keys survived the second write; another domain sees
  // none of them.
  UserDefaults again("com.example.test", home.path());
  EXPECT_EQ(again.stringForKey("a"), "1");
  EXPECT_EQ(again.stringForKey("b"), "two");
  EXPECT_FALSE(UserDefaults("com.example.other", home.path()).stringForKey("a"));

  // A preferences path that cannot be written.
  ASSERT_EQ(replaceFileAtomically(home / "Library/blocker", ""), 0);
  // Here the "home" is a regular file, so nothing can be created beneath it and setString returns
  // false.
  UserDefaults blocked("x", home / "Library/blocker");
  EXPECT_FALSE(blocked.setString("a", "1"));
}

// A preferences file that is no real file, a list nested beyond any real one, or one whose text
// holds a NUL, reads as no defaults: nothing blocks, nothing crashes.
TEST(UserDefaults, PlantedPreferencesReadAsEmpty) {
  vumo::testing::TempDir home;
  UserDefaults fifo("com.example.fifo", home.path());
  UserDefaults deep("com.example.deep", home.path());
  UserDefaults nul("com.example.nul", home.path());
  ASSERT_EQ(createDirectories(home / "Library/Preferences", 0700), 0);
  ASSERT_EQ(::mkfifo(fifo.path().c_str(), 0600), 0);
  // Key b opens 65000 nested arrays, a depth the reader must reject without recursing to a crash.
  std::string nested = "<plist version=\"1.0\"><dict><key>a</key><string>1</string><key>b</key>";
  for (int i = 0; i < 65000; ++i) nested += "<array>";
  for (int i = 0; i < 65000; ++i) nested += "</array>";
  nested += "</dict></plist>";
  ASSERT_EQ(replaceFileAtomically(deep.path(), nested), 0);
  namespace bplist = vumo::testing::bplist;
  // A binary plist mapping "a" to the UTF-16 string "1\0", whose text holds a NUL.
  ASSERT_EQ(replaceFileAtomically(nul.path(),
                                  bplist::list({bplist::dictionary({{1, 2}}), bplist::ascii("a"),
                                                bplist::utf16(std::u16string(u"1\0", 2))})),
            0);
  // The checks must end as "exit 0". The nul domain must also accept a new key, since its refused
  // file counts as empty.
  int status = vumo::testing::runBounded([&] {
    return !fifo.stringForKey("a") && !deep.stringForKey("a") && !nul.stringForKey("a") &&
           nul.setString("b", "2") && nul.stringForKey("b") == "2";
  });
  EXPECT_EQ(vumo::testing::describeExit(status), "exit 0");
}

// A write whose file the next read would refuse fails and leaves the old file, so that what it
// holds stays readable: here a text of "&" that XML makes five times longer, kept from a binary
// file or newly set.
TEST(UserDefaults, WritesNothingThatReadingWouldRefuse) {
  vumo::testing::TempDir home;
  UserDefaults planted("com.example.planted", home.path());
  ASSERT_EQ(createDirectories(home / "Library/Preferences", 0700), 0);
  namespace bplist = vumo::testing::bplist;
  // 300000 '&' characters become "&amp;" in XML, five bytes each, so written as XML the note grows
  // to 1,500,000 bytes, more than the reader accepts.
  const std::string stored = bplist::list(
      {bplist::dictionary({{1, 2}, {3, 4}}), bplist::ascii("id"), bplist::ascii("1234"),
       bplist::ascii("notes"), bplist::ascii(std::string(300000, '&'))});
  ASSERT_EQ(replaceFileAtomically(planted.path(), stored), 0);
  EXPECT_EQ(planted.stringForKey("id"), "1234");
  // Setting any key fails because the kept note would have to be written too; the file's bytes
  // stay exactly as planted.
  EXPECT_FALSE(planted.setString("id", "5678"));
  std::string bytes;
  ASSERT_EQ(readFile(planted.path(), bytes, size_t{1} << 20), 0);
  EXPECT_EQ(bytes, stored);
  EXPECT_EQ(UserDefaults("com.example.planted", home.path()).stringForKey("id"), "1234");

  UserDefaults fresh("com.example.fresh", home.path());
  ASSERT_TRUE(fresh.setString("id", "1234"));
  // The same refusal applies to a newly set value, and the earlier key survives it.
  EXPECT_FALSE(fresh.setString("notes", std::string(300000, '&')));
  EXPECT_EQ(fresh.stringForKey("id"), "1234");
  EXPECT_FALSE(fresh.stringForKey("notes"));
}

TEST(SimDiskImageTool, ListingComesFromOverrideEnvironmentOrEmpty) {
  // With the override and both variables cleared, the default applies: a plist with an images key
  // and status 0 for info, and status 1 for any other command.
  sim::resetDesktop();
  unsetenv("VUMO_SIM_HDIUTIL_INFO_PLIST");
  unsetenv("VUMO_SIM_HDIUTIL_INFO_PLIST_FILE");
  auto idle = runDiskImageTool({"info", "-plist"});
  EXPECT_TRUE(idle.launched);
  EXPECT_EQ(idle.exitStatus, 0);
  EXPECT_NE(idle.standardOutput.find("<key>images</key>"), std::string::npos);
  EXPECT_EQ(runDiskImageTool({"attach", "x.dmg"}).exitStatus, 1);

  vumo::testing::TempDir temp;
  ASSERT_EQ(replaceFileAtomically(temp / "info.plist", "from file"), 0);
  setenv("VUMO_SIM_HDIUTIL_INFO_PLIST_FILE", (temp / "info.plist").c_str(), 1);
  EXPECT_EQ(runDiskImageTool({"info", "-plist"}).standardOutput, "from file");
  setenv("VUMO_SIM_HDIUTIL_INFO_PLIST_FILE", (temp / "missing").c_str(), 1);
  EXPECT_EQ(runDiskImageTool({"info", "-plist"}).exitStatus, 1);
  // With both variables now set, the inline listing wins over the file.
  setenv("VUMO_SIM_HDIUTIL_INFO_PLIST", "inline", 1);
  EXPECT_EQ(runDiskImageTool({"info", "-plist"}).standardOutput, "inline");

  // A sim override takes precedence over the environment; resetDesktop drops it, and the inline
  // variable applies again.
  sim::setDiskImageToolInfo(DiskImageToolRun{false, 0, {}});
  EXPECT_FALSE(runDiskImageTool({"info", "-plist"}).launched);
  sim::resetDesktop();
  EXPECT_EQ(runDiskImageTool({"info", "-plist"}).standardOutput, "inline");
  // Cleared so that later tests start from the default listing.
  unsetenv("VUMO_SIM_HDIUTIL_INFO_PLIST");
  unsetenv("VUMO_SIM_HDIUTIL_INFO_PLIST_FILE");
}

}  // namespace
}  // namespace vumo::platform
