#include "vumo/platform/acl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../../testing/temp_dir.h"
#include "vumo/platform/unique_fd.h"

namespace vumo::platform {
namespace {

// Worker threads compare ACLs by their text while others do the same. Ids 1 to 8 are system
// accounts and groups with names on Debian, so a text made through the C library's shared
// name-lookup buffers would trade names between threads.
TEST(ExtendedAclText, IsTheSameOnSeveralThreadsAtOnceAndNamesNoAccount) {
  testing::TempDir dir;
  constexpr int kThreads = 4;
  constexpr int kConversions = 1000;
  const char* perms[] = {"r--", "-w-", "--x", "rw-", "r-x", "-wx", "rwx"};
  std::vector<std::unique_ptr<ExtendedAcl>> acls(kThreads);
  std::vector<std::string> expected(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    std::string text = "u::rw-,g::r--,o::---,m::rwx";
    for (int id = 1; id <= 8; ++id) {
      text += ",u:" + std::to_string(id) + ":" + perms[(t + id) % 7];
      text += ",g:" + std::to_string(id) + ":" + perms[(t + 2 * id) % 7];
    }
    const std::string path = dir / ("file" + std::to_string(t));
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    acl_t acl = acl_from_text(text.c_str());
    ASSERT_NE(acl, nullptr);
    ASSERT_EQ(acl_set_fd(fd.get(), acl), 0);
    acl_free(acl);
    ASSERT_EQ(readExtendedAcl(fd.get(), acls[t]), 0);
    ASSERT_EQ(extendedAclText(*acls[t], expected[t]), 0);
    EXPECT_NE(expected[t].find("user:1:"), std::string::npos) << expected[t];
    EXPECT_NE(expected[t].find("group:8:"), std::string::npos) << expected[t];
  }

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kConversions; ++i) {
        std::string text;
        if (extendedAclText(*acls[t], text) != 0 || text != expected[t]) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0) << "of " << kThreads * kConversions << " conversions";
}

}  // namespace
}  // namespace vumo::platform
