/*
 * Checks that an item's modification date is read from the item itself and not from the target of
 * a symbolic link. It covers both the by-path and the open-descriptor forms. A missing path or a
 * descriptor of -1 gives no date.
 */
#include "vumo/platform/item_dates.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "gtest/gtest.h"

namespace vumo::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Sets both the access and modification times of the path itself, not of a link's target, and
// returns that instant as a system clock time point for exact comparison.
system_clock::time_point setModified(const std::string& path, time_t seconds, long nanoseconds) {
  struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
}

TEST(ItemDatesTest, ModificationDateOfTheItemItselfNotALinksTarget) {
  std::string root = (fs::temp_directory_path() / "vumo-item-dates-XXXXXX").string();
  ASSERT_NE(mkdtemp(root.data()), nullptr);
  const std::string file = root + "/lock";
  const std::string link = root + "/link";
  std::ofstream(file) << "1";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);

  // The link is given an older date than its target, so a lookup that followed the link would
  // return the file's date and fail the link's check.
  const auto fileDate = setModified(file, 1700000000, 250000000);
  const auto linkDate = setModified(link, 1600000000, 0);
  EXPECT_EQ(itemModificationDateNoFollow(file), fileDate);
  EXPECT_EQ(itemModificationDateNoFollow(link), linkDate);
  EXPECT_EQ(itemModificationDateNoFollow(root + "/missing"), std::nullopt);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fileModificationDate(fd), fileDate);
  ::close(fd);
  EXPECT_EQ(fileModificationDate(-1), std::nullopt);
  fs::remove_all(root);
}

}  // namespace
}  // namespace vumo::platform
