#include "vumo/platform/file_manager.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "../../testing/deep_tree.h"
#include "../../testing/ordinary_user.h"
#include "../../testing/racing_swapper.h"
#include "../../testing/temp_dir.h"
#include "../../testing/text_files.h"

namespace vumo::platform {
namespace {

namespace fs = std::filesystem;
using vumo::testing::handToOrdinaryUser;
using vumo::testing::kDeepTreeLevels;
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
    return error && error->code == kFileWriteNoPermissionError;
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

}  // namespace
}  // namespace vumo::platform
