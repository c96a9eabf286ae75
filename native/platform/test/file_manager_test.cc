#include "vumo/platform/file_manager.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "../../testing/bounded_child.h"
#include "../../testing/deep_tree.h"
#include "../../testing/injected_failure.h"
#include "../../testing/ordinary_user.h"
#include "../../testing/racing_swapper.h"
#include "../../testing/temp_dir.h"
#include "../../testing/text_files.h"
#include "vumo/platform/file_io.h"
#include "vumo/platform/unique_fd.h"

namespace vumo::platform {
namespace {

namespace fs = std::filesystem;
using vumo::testing::handToOrdinaryUser;
using vumo::testing::kDeepTreeLevels;
using vumo::testing::kLongestName;
using vumo::testing::makeDeepChain;
using vumo::testing::makeDeepTree;
using vumo::testing::RacingSwapper;
using vumo::testing::readText;
using vumo::testing::runAsOrdinaryUser;
using vumo::testing::runningAsRoot;
using vumo::testing::TempDir;
using vumo::testing::writeText;

// Far fewer descriptors than the tree has levels: a walk that kept one folder open per level
// would stop half way.
class FewDescriptors {
 public:
  FewDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = 128;
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

void makeSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  ::close(fd);
}

TEST(FileManager, CopiesEnumeratesAndRemovesATreeAThousandLevelsDeep) {
  TempDir temp;
  const std::string source = temp / "source";
  const std::string bottom = makeDeepTree(source, "deep");
  fs::create_symlink("bottom.txt", fs::path(source) / fs::path(bottom).parent_path() / "link");
  {
    FewDescriptors limit;
    ASSERT_EQ(copyItem(source, temp / "copy"), nullptr);
    auto items = enumerateTree(temp / "copy");
    ASSERT_TRUE(items);
    EXPECT_EQ(items->size(), static_cast<size_t>(kDeepTreeLevels) + 2);  // folders, file, link
  }
  EXPECT_EQ(readText(temp / "copy/" + bottom), "deep");
  EXPECT_TRUE(fs::is_symlink(fs::path(temp / "copy/" + bottom).parent_path() / "link"));
  {
    FewDescriptors limit;
    ASSERT_EQ(removeItem(temp / "copy"), nullptr);
  }
  EXPECT_FALSE(fs::exists(temp / "copy"));
}

// The file at `name` in the open folder, read whole.
std::string readAt(int folder, const std::string& name) {
  UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (fd.get() >= 0) readFileDescriptor(fd.get(), text, 1 << 20);
  return text;
}

// A chain of the longest names, far deeper than a path reaches, costs what its entries cost to
// copy, walk and remove: the walk keeps one name per level and makes a path only for an error.
TEST(FileManager, ADeepChainOfLongNamesCostsWhatItsEntriesCost) {
  constexpr int kLevels = 2000;
  TempDir temp;
  const std::string source = temp / "source";
  const std::string copy = temp / "copy";
  fs::create_directories(source);
  ASSERT_GE(::close(makeDeepChain(source, kLevels, kLongestName, "deep")), 0);
  size_t growth = 0;
  const int status = vumo::testing::runBounded(
      [&] {
        if (copyItem(source, copy) != nullptr) return false;
        size_t items = 0;
        std::string bottom;
        const int walked = visitTree(
            copy,
            [&](const TreeItem& item) {
              ++items;
              if (item.name() == "bottom.txt") bottom = readAt(item.folder(), item.name());
            },
            [&](const TreeItem&, int) { items = 0; });
        return walked == 0 && items == kLevels + 2 && bottom == "deep" &&
               removeItem(copy) == nullptr && removeItem(source) == nullptr;
      },
      size_t{256} << 20, 60, &growth);
  EXPECT_EQ(vumo::testing::describeExit(status), "exit 0");
  if (vumo::testing::kPeakGrowthTells) {
    EXPECT_LT(growth, size_t{50} << 20);
  }
  // What a failed run left, which no path can reach.
  for (const std::string& tree : {source, copy}) removeItem(tree);
}

// A rename cannot cross volumes, so the move copies and then removes; the shared-memory file
// system is another volume than the temporary directory on a usual machine.
TEST(FileManager, MovesADeepTreeAcrossVolumes) {
  TempDir temp;
  struct stat here {
  }, there{};
  if (::stat(temp.path().c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
      here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second volume beside the temporary directory";
  }
  std::string pattern = "/dev/shm/vumo-move-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string other = pattern;
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{other};
  const std::string source = temp / "source";
  const std::string bottom = makeDeepTree(source, "moved");
  ErrorRef error = moveItem(source, other + "/moved");
  EXPECT_EQ(error, nullptr) << error->description();
  EXPECT_EQ(readText(other + "/moved/" + bottom), "moved");
  EXPECT_FALSE(fs::exists(source));
  // Back again, onto an existing destination: refused, nothing lost.
  fs::create_directories(source);
  error = moveItem(other + "/moved", source);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, kFileWriteFileExistsError);
  EXPECT_EQ(readText(other + "/moved/" + bottom), "moved");
}

TEST(FileManager, PipesSocketsAndDevicesAreRefusedByNameOrLeftOut) {
  TempDir temp;
  const std::string folder = temp / "folder";
  writeText(folder + "/a.txt", "A");
  writeText(folder + "/sub/b.txt", "B");
  ASSERT_EQ(::mkfifo((folder + "/sub/pipe").c_str(), 0644), 0);
  makeSocket(folder + "/socket");
  bool device = ::mknod((folder + "/null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;

  // Refused: the description names the item, and nothing of the copy stays.
  ErrorRef refused = copyItem(folder, temp / "refused");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->code, kFileReadUnknownError);
  const std::string description = refused->localizedDescription();
  EXPECT_TRUE(description == "The file \u201cpipe\u201d couldn\u2019t be opened." ||
              description == "The file \u201csocket\u201d couldn\u2019t be opened." ||
              description == "The file \u201cnull\u201d couldn\u2019t be opened.")
      << description;
  const std::string* failedPath = refused->stringValue(kFilePathErrorKey);
  ASSERT_TRUE(failedPath);
  EXPECT_TRUE(*failedPath == folder + "/sub/pipe" || *failedPath == folder + "/socket" ||
              *failedPath == folder + "/null")
      << *failedPath;
  EXPECT_FALSE(fs::exists(temp / "refused"));

  // Left out: the rest of the folder is copied.
  ASSERT_EQ(copyItem(folder, temp / "kept", SpecialItems::LeaveOut), nullptr);
  EXPECT_EQ(readText(temp / "kept/a.txt"), "A");
  EXPECT_EQ(readText(temp / "kept/sub/b.txt"), "B");
  std::vector<std::string> kept;
  for (const auto& entry : fs::recursive_directory_iterator(temp / "kept")) {
    kept.push_back(fs::relative(entry.path(), temp / "kept").string());
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"a.txt", "sub", "sub/b.txt"}));

  // On its own such an item is no copy at all, in either mode; a pipe is never opened.
  for (SpecialItems special : {SpecialItems::Refuse, SpecialItems::LeaveOut}) {
    ErrorRef alone = copyItem(folder + "/sub/pipe", temp / "pipe", special);
    ASSERT_NE(alone, nullptr);
    EXPECT_EQ(alone->localizedDescription(), "The file \u201cpipe\u201d couldn\u2019t be opened.");
    EXPECT_FALSE(fs::exists(temp / "pipe"));
    if (device) {
      EXPECT_NE(copyItem(folder + "/null", temp / "null", special), nullptr);
      EXPECT_FALSE(fs::exists(temp / "null"));
    }
  }
}

TEST(FileManager, FileDataLargerThanOneBufferIsCopiedWhole) {
  TempDir temp;
  std::string data(3 * 65536 + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  writeText(temp / "big.bin", data);
  ::chmod((temp / "big.bin").c_str(), 0640);
  ASSERT_EQ(copyItem(temp / "big.bin", temp / "copy.bin"), nullptr);
  EXPECT_EQ(readText(temp / "copy.bin"), data);
  struct stat st {};
  ::stat((temp / "copy.bin").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A copy belongs to whoever makes it: set-user-id stays only where that is the source's owner,
// set-group-id only where the group is the source's too, on files and folders alike.
TEST(FileManager, SetIdBitsStayOnlyWithTheirOwner) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to make items of other accounts";
  using vumo::testing::kOrdinaryGid;
  using vumo::testing::kOrdinaryUid;
  struct Case {
    const char* name;
    bool byRoot;  // who copies: root or the ordinary account
    uid_t owner;  // the source's
    gid_t group;
    mode_t expected;  // the copy's, of a source of mode 06755
  };
  const Case cases[] = {
      {"root, another account's", true, kOrdinaryUid, kOrdinaryGid, 0755},
      {"root, its own", true, 0, 0, 06755},
      {"root, its own in another group", true, 0, kOrdinaryGid, 04755},
      {"an account, root's", false, 0, 0, 0755},
      {"an account, its own", false, kOrdinaryUid, kOrdinaryGid, 06755},
      {"an account, its own in another group", false, kOrdinaryUid, 0, 04755},
  };
  TempDir temp;
  ::chmod(temp.path().c_str(), 0755);
  const std::string copies = temp / "copies";
  fs::create_directories(copies);
  ::chown(copies.c_str(), kOrdinaryUid, kOrdinaryGid);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = temp / "source";
    fs::remove_all(source);
    writeText(source + "/tool", "#!/bin/sh\n");
    fs::create_directories(source + "/folder");
    for (const std::string item : {"/tool", "/folder"}) {
      // The owner first: a change of owner clears the bits.
      ASSERT_EQ(::chown((source + item).c_str(), c.owner, c.group), 0);
      ASSERT_EQ(::chmod((source + item).c_str(), 06755), 0);
    }
    const std::string tool = copies + "/tool", folder = copies + "/folder";
    fs::remove_all(tool);
    fs::remove_all(folder);
    auto copyBoth = [&] {
      return copyItem(source + "/tool", tool) == nullptr &&
             copyItem(source + "/folder", folder) == nullptr;
    };
    ASSERT_TRUE(c.byRoot ? copyBoth() : runAsOrdinaryUser(copyBoth));
    for (const std::string& made : {tool, folder}) {
      struct stat st {};
      ASSERT_EQ(::lstat(made.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, c.byRoot ? 0 : kOrdinaryUid) << made;
      EXPECT_EQ(st.st_mode & 07777, c.expected) << made;
    }
  }
}

// What `cp -a` makes of a tree and what a copy makes of it are the same, owners aside (a copy
// belongs to whoever makes it): types, link targets, content, modes, extended attributes, the
// times of files, folders and links to the nanosecond, and the holes of a sparse file.
TEST(FileManager, CopyIsWhatCpAMakesOfTheTree) {
  TempDir temp;
  const std::string tree = temp / "tree";
  const auto at = [&](const std::string& relative) { return tree + "/" + relative; };
  writeText(at("Contents/Info.plist"), "<plist/>");
  writeText(at("Contents/MacOS/tool"), "#!/bin/sh\n");
  ::chmod(at("Contents/MacOS/tool").c_str(), 06755);
  writeText(at("Contents/Resources/none.txt"), "0");
  if (runningAsRoot()) ::chmod(at("Contents/Resources/none.txt").c_str(), 0);
  writeText(at("Contents/Resources/locked/strings.txt"), "s");
  ::chmod(at("Contents/Resources/locked").c_str(), 0555);
  const bool attributes =
      ::setxattr(at("Contents/Info.plist").c_str(), "user.note", "x", 1, 0) == 0;
  {
    // 8 MiB with data in two places, holes between and after them.
    UniqueFd fd(::open(at("Contents/Resources/sparse.bin").c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_EQ(::pwrite(fd.get(), "data", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd.get(), "data", 4, off_t{6} << 20), 4);
    ASSERT_EQ(::ftruncate(fd.get(), off_t{8} << 20), 0);
  }
  fs::create_directories(at("Contents/Versions/A"));
  fs::create_directory_symlink("A", at("Contents/Versions/Current"));
  fs::create_symlink("/nowhere/at/all", at("Contents/dangling"));
  fs::create_symlink("Info.plist", at("Contents/link"));
  // Times from before 1970 to 2100, with nanoseconds; folders last, as filling them moved theirs.
  const struct timespec times[][2] = {{{-1, 123456789}, {-86400, 5}},
                                      {{4102444800, 999999999}, {4102444800, 1}},
                                      {{1000000000, 42}, {1000000001, 43}}};
  int n = 0;
  for (const char* item :
       {"Contents/Info.plist", "Contents/link", "Contents/dangling", "Contents/Versions/Current",
        "Contents/MacOS/tool", "Contents/MacOS", "Contents/Resources/locked", "Contents"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, at(item).c_str(), times[n++ % 3], AT_SYMLINK_NOFOLLOW), 0)
        << item;
  }

  ASSERT_EQ(std::system(("cp -a '" + tree + "' '" + temp / "reference" + "'").c_str()), 0);
  ASSERT_EQ(copyItem(tree, temp / "copy"), nullptr);

  // Each item's type, mode, size, times and what it holds; and its allocated blocks.
  auto describe = [&](const std::string& root) {
    std::map<std::string, std::string> out;
    std::map<std::string, blkcnt_t> blocks;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const std::string path = entry.path().string();
      struct stat st {};
      ::lstat(path.c_str(), &st);
      std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                         std::to_string(st.st_mtim.tv_sec) + "." +
                         std::to_string(st.st_mtim.tv_nsec);
      if (S_ISLNK(st.st_mode)) text += " -> " + fs::read_symlink(path).string();
      if (S_ISREG(st.st_mode))
        text += " " + std::to_string(std::hash<std::string>{}(readText(path)));
      char value[64] = {};
      if (::lgetxattr(path.c_str(), "user.note", value, sizeof value - 1) > 0) {
        text += std::string(" note=") + value;
      }
      const std::string relative = entry.path().lexically_relative(root).string();
      out[relative] = text;
      blocks[relative] = st.st_blocks;
    }
    return std::make_pair(out, blocks);
  };
  const auto [reference, referenceBlocks] = describe(temp / "reference");
  const auto [copied, copiedBlocks] = describe(temp / "copy");
  EXPECT_EQ(copied, reference);
  for (const auto& [item, count] : referenceBlocks) {
    EXPECT_LE(copiedBlocks.at(item), count + 8) << item;
  }
  if (attributes) {
    EXPECT_NE(copied.at("Contents/Info.plist").find("note=x"), std::string::npos);
  }
  struct stat sparse {};
  ::stat(at("Contents/Resources/sparse.bin").c_str(), &sparse);
  if (sparse.st_blocks < 1024) {
    EXPECT_LT(copiedBlocks.at("Contents/Resources/sparse.bin"), 1024) << "holes filled";
  }

  // A copy that leaves out the links leading out of it is the same but for them: the folder
  // that held one keeps its time, and the read-only folder its mode.
  ASSERT_EQ(copyItem(tree, temp / "inside", SpecialItems::Refuse, OutwardLinks::LeaveOut),
            nullptr);
  auto withoutOutward = reference;
  withoutOutward.erase("Contents/dangling");
  EXPECT_EQ(describe(temp / "inside").first, withoutOutward);
}

// Application bundles hold read-only folders, and their copies keep the modes; their owner must
// still be able to remove such a tree, and nothing else gets its modes changed on the way.
TEST(FileManager, ItsOwnerRemovesATreeWithReadOnlyFolders) {
  TempDir temp;
  const std::string tree = temp / "tree";
  const std::string outside = temp / "outside";
  writeText(tree + "/readonly/file.txt", "r");
  writeText(tree + "/readonly/nothing/deeper.txt", "n");
  writeText(tree + "/unlistable/file.txt", "u");
  writeText(outside + "/kept.txt", "kept");
  fs::create_symlink(outside, tree + "/readonly/link");
  ::chmod((tree + "/readonly/file.txt").c_str(), 0444);
  ::chmod((tree + "/readonly/nothing").c_str(), 0);
  ::chmod((tree + "/readonly").c_str(), 0555);
  ::chmod((tree + "/unlistable").c_str(), 0300);
  ::chmod(outside.c_str(), 0555);
  handToOrdinaryUser(temp.path());

  EXPECT_TRUE(runAsOrdinaryUser([&] { return removeItem(tree) == nullptr; }));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(readText(outside + "/kept.txt"), "kept");
  EXPECT_EQ(modeOf(outside), 0555u);
}

// A folder of someone else's inside the tree is neither opened up nor emptied.
TEST(FileManager, RemovalLeavesTheModesOfAnotherOwnersFolder) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to make another owner's folder";
  TempDir temp;
  const std::string tree = temp / "tree";
  writeText(tree + "/foreign/file.txt", "f");
  ::chmod((tree + "/foreign").c_str(), 0555);
  handToOrdinaryUser(temp.path(), {tree + "/foreign"});

  EXPECT_TRUE(runAsOrdinaryUser([&] {
    ErrorRef error = removeItem(tree);
    const std::string* failedPath = error ? error->stringValue(kFilePathErrorKey) : nullptr;
    return error && error->code == kFileWriteNoPermissionError && failedPath &&
           *failedPath == tree + "/foreign/file.txt";
  }));
  EXPECT_EQ(modeOf(tree + "/foreign"), 0555u);
  EXPECT_EQ(readText(tree + "/foreign/file.txt"), "f");
}

// Everything a folder holds, for telling whether any of it changed: each item's path below it,
// type, mode and, for a file, content.
std::map<std::string, std::string> contentsOf(const std::string& root) {
  std::map<std::string, std::string> out;
  auto describe = [](const fs::path& path) {
    const fs::file_status status = fs::symlink_status(path);
    std::string text = std::to_string(static_cast<int>(status.type())) + " " +
                       std::to_string(static_cast<unsigned>(status.permissions()));
    if (status.type() == fs::file_type::regular) text += " " + readText(path);
    return text;
  };
  out["."] = describe(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    out[fs::relative(entry.path(), root).string()] = describe(entry.path());
  }
  return out;
}

// Files enough that a walker is still among them when a racing swap has been made.
constexpr int kRaceItems = 2000;

void fillFolder(const std::string& folder, const std::string& text) {
  fs::create_directories(folder);
  for (int i = 0; i < kRaceItems; ++i) writeText(folder + "/f" + std::to_string(i), text);
}

// Another account that may write where the tree lies swaps a folder of the tree for a link to
// the user's own folder the moment the removal starts emptying it. Whatever comes of the
// removal, nothing of the user's folder goes or changes, read-only folders there included.
TEST(FileManager, RemovalNeverFollowsAFolderSwappedForALink) {
  TempDir temp;
  const std::string tree = temp / "tree";
  const std::string home = temp / "home";
  fillFolder(tree + "/x", "planted");
  writeText(tree + "/x/Documents/planted.txt", "p");
  fillFolder(home, "mine");
  writeText(home + "/Documents/mine.txt", "m");
  writeText(home + "/Documents/locked/kept.txt", "k");
  ::chmod((home + "/Documents/locked").c_str(), 0555);
  handToOrdinaryUser(temp.path());
  const auto before = contentsOf(home);

  RacingSwapper swapper(tree + "/x", IN_DELETE, temp / "swap", home);
  ASSERT_TRUE(swapper.ready());
  runAsOrdinaryUser([&] { return removeItem(tree) == nullptr; });
  EXPECT_TRUE(swapper.swapped());
  EXPECT_EQ(contentsOf(home), before);
}

// The same race during a copy, on either side: a destination folder swapped as soon as the copy
// puts something in it must not lead the copy's files and modes into the user's folder, and a
// source folder swapped as soon as it is opened must not lead the user's files into the copy.
TEST(FileManager, CopyNeverFollowsAFolderSwappedForALink) {
  for (const bool destinationSide : {true, false}) {
    SCOPED_TRACE(destinationSide ? "destination" : "source");
    TempDir temp;
    const std::string source = temp / "source";
    const std::string copy = temp / "copy";
    const std::string home = temp / "home";
    fillFolder(source + "/x", "payload");
    ::chmod((source + "/x").c_str(), 0777);
    if (destinationSide) {
      writeText(home + "/x/mine.txt", "mine");  // the folder the copy fills below its root
    } else {
      fillFolder(home, "mine");  // the names the copy reads in the swapped folder
    }
    handToOrdinaryUser(temp.path());
    const auto before = contentsOf(home);

    RacingSwapper swapper(destinationSide ? copy : source + "/x",
                          destinationSide ? IN_CREATE : IN_OPEN, temp / "swap", home);
    ASSERT_TRUE(swapper.ready());
    runAsOrdinaryUser([&] { return copyItem(source, copy) == nullptr; });
    EXPECT_TRUE(swapper.swapped());
    EXPECT_EQ(contentsOf(home), before);
    // Whatever was copied is the payload's, wherever the swap put the copy.
    size_t notPayload = 0;
    for (const std::string& made : {copy, temp / "swap"}) {
      if (fs::is_symlink(made)) continue;
      std::error_code ec;
      for (const auto& entry : fs::recursive_directory_iterator(made, ec)) {
        if (entry.is_regular_file() && readText(entry.path()) != "payload") ++notPayload;
      }
    }
    EXPECT_EQ(notPayload, 0u);
  }
}

// An attribute that is not there is not there, whatever the item's mode; one that is there and
// cannot be removed is still a failure.
TEST(FileManager, AbsentAttributeOfAReadOnlyItemCountsAsRemoved) {
  TempDir temp;
  writeText(temp / "plain.txt", "p");
  writeText(temp / "marked.txt", "m");
  fs::create_directories(temp / "folder");
  if (setExtendedAttributeNoFollow(temp / "marked.txt", kQuarantineAttributeName, "0081;") != 0) {
    GTEST_SKIP() << "no user attributes on this file system";
  }
  for (const char* name : {"plain.txt", "marked.txt"}) ::chmod((temp / name).c_str(), 0444);
  ::chmod((temp / "folder").c_str(), 0555);
  handToOrdinaryUser(temp.path());

  EXPECT_TRUE(runAsOrdinaryUser([&] {
    return removeExtendedAttributeNoFollow(temp / "plain.txt", kQuarantineAttributeName) ==
               kNoSuchAttributeError &&
           removeExtendedAttributeNoFollow(temp / "folder", kQuarantineAttributeName) ==
               kNoSuchAttributeError;
  }));
  if (runningAsRoot()) {
    EXPECT_TRUE(runAsOrdinaryUser([&] {
      const int error =
          removeExtendedAttributeNoFollow(temp / "marked.txt", kQuarantineAttributeName);
      return error != 0 && error != kNoSuchAttributeError;
    }));
    EXPECT_TRUE(hasExtendedAttributeNoFollow(temp / "marked.txt", kQuarantineAttributeName));
  }
}

// What the probe printed, running under strace with one call made to fail.
std::string probeWithFailure(const vumo::testing::InjectedFailure& failure,
                             const std::vector<std::string>& words, const std::string& output) {
  std::string command;
  for (const std::string& word : failure.prefix()) command += "'" + word + "' ";
  command += VUMO_FILE_MANAGER_PROBE;
  for (const std::string& word : words) command += " '" + word + "'";
  EXPECT_NE(std::system((command + " > '" + output + "' 2>&1").c_str()), -1);
  std::string printed = readText(output);
  while (!printed.empty() && printed.back() == '\n') printed.pop_back();
  return printed;
}

// A copy made with one system call failing at one item, for every call of the copy whose result
// counts: the copy fails, names the item and the call, and leaves nothing behind; an interrupted
// listing is read again, and an attribute the destination refuses is passed over.
TEST(FileManager, AFailedCallFailsTheCopyAndNamesItsItemAndCall) {
  ASSERT_EQ(std::system("/usr/bin/strace -V > /dev/null 2>&1"), 0) << "strace is missing";
  TempDir temp;
  const std::string source = temp / "source";
  const std::string copy = temp / "copy";
  writeText(source + "/a.txt", "A");
  writeText(source + "/sub/b.txt", "B");
  fs::create_symlink("b.txt", source + "/sub/link");
  ::chmod((source + "/a.txt").c_str(), 0640);
  ::chmod((source + "/sub").c_str(), 0750);
  const bool attributes = ::setxattr((source + "/a.txt").c_str(), "user.note", "x", 1, 0) == 0;
  struct Case {
    const char* call;
    const char* error;
    std::string path;
    std::string expected;   // what the probe prints
    bool leaveOut = false;  // the copy decides its links
    int occurrence = 0;
    bool needsAttributes = false;
  };
  const std::vector<Case> cases = {
      {"getdents64", "EIO", source + "/sub", "failed 256 " + source + "/sub readdir"},
      {"getdents64", "EACCES", source + "/sub", "failed 257 " + source + "/sub readdir"},
      {"getdents64", "EINTR", source + "/sub", "copied", false, 1},
      // The copy's own listing, where it decides its links (the removal lists it again).
      {"getdents64", "EIO", copy + "/sub", "failed 512 " + copy + "/sub readdir", true, 1},
      {"fchmod", "EPERM", copy + "/a.txt", "failed 513 " + copy + "/a.txt fchmod"},
      {"fchmod", "EIO", copy + "/sub", "failed 512 " + copy + "/sub fchmod"},
      {"fchmod", "EIO", copy + "/sub", "failed 512 " + copy + "/sub fchmod", true},
      {"utimensat", "EIO", copy + "/a.txt", "failed 512 " + copy + "/a.txt futimens"},
      // The link's own times are set through its folder, before the folder is finished.
      {"utimensat", "EIO", copy + "/sub", "failed 512 " + copy + "/sub/link utimensat"},
      {"close", "EIO", copy + "/a.txt", "failed 512 " + copy + "/a.txt close"},
      {"fsetxattr", "EIO", copy + "/a.txt", "failed 512 " + copy + "/a.txt fsetxattr", false, 0,
       true},
      {"fsetxattr", "EPERM", copy + "/a.txt", "failed 513 " + copy + "/a.txt fsetxattr", false, 0,
       true},
      {"fsetxattr", "EOPNOTSUPP", copy + "/a.txt", "copied", false, 0, true},
      {"flistxattr", "EIO", source + "/a.txt", "failed 256 " + source + "/a.txt flistxattr"},
      {"fgetxattr", "EIO", source + "/a.txt", "failed 256 " + source + "/a.txt fgetxattr", false, 0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.error + " at " + c.path);
    if (c.needsAttributes && !attributes) continue;
    fs::remove_all(copy);
    std::vector<std::string> words = {"copy", source, copy};
    if (c.leaveOut) words.push_back("leave-out");
    const std::string printed =
        probeWithFailure({c.call, c.error, c.path, c.occurrence}, words, temp / "printed.txt");
    EXPECT_EQ(printed, c.expected);
    if (c.expected != "copied") {
      EXPECT_FALSE(fs::exists(copy) || fs::is_symlink(copy));
      continue;
    }
    EXPECT_EQ(readText(copy + "/sub/b.txt"), "B");
    EXPECT_EQ(fs::read_symlink(copy + "/sub/link"), "b.txt");
    EXPECT_EQ(modeOf(copy + "/sub"), 0750u);
  }
}

// A walk comes to a folder it cannot list: it tells its caller which, and goes on past it; a
// folder's listing that fails part way is no listing.
TEST(FileManager, AWalkReportsTheFoldersItCouldNotRead) {
  TempDir temp;
  const std::string tree = temp / "tree";
  writeText(tree + "/a/one.txt", "1");
  writeText(tree + "/b/two.txt", "2");
  writeText(tree + "/c/three.txt", "3");
  const std::string printed =
      probeWithFailure({"getdents64", "EIO", tree + "/b"}, {"walk", tree}, temp / "walk.txt");
  EXPECT_EQ(printed, "skipped " + tree + "/b 5\nwalked 0 6");
  EXPECT_EQ(probeWithFailure({"getdents64", "EIO", tree}, {"list", tree}, temp / "list.txt"),
            "unlisted");
  EXPECT_EQ(probeWithFailure({"getdents64", "EINTR", tree, 1}, {"list", tree}, temp / "list.txt"),
            "listed 3");
  EXPECT_EQ(enumerateTree(tree)->size(), 6u);

  // The same for a folder that its mode closes to the walker: reported, and no enumeration.
  ::chmod((tree + "/c").c_str(), 0);
  handToOrdinaryUser(temp.path());
  EXPECT_TRUE(runAsOrdinaryUser([&] {
    std::vector<std::string> skipped;
    size_t items = 0;
    const int walked = visitTree(
        tree, [&](const TreeItem&) { ++items; },
        [&](const TreeItem& folder, int error) {
          skipped.push_back(folder.path() + " " + std::to_string(error));
        });
    return walked == 0 && items == 6 &&
           skipped == std::vector<std::string>{tree + "/c " + std::to_string(EACCES)} &&
           !enumerateTree(tree);
  }));
}

}  // namespace
}  // namespace vumo::platform
