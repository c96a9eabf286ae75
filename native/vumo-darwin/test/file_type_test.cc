/*
 * Tests conformsTo against real files in a fresh temporary directory. A table of item and type
 * pairs covers extensions, extensionless files, folders and an app bundle. Malformed paths must
 * raise InvalidArg with a fixed message. A missing item, or a content-type query the sim is told
 * to fail, must raise GenericFailure carrying the system's description after a fixed prefix.
 */
#include "file_type.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "darwin_error.h"
#include "vumo/platform/sim_control.h"
#include "vumo/platform/uniform_type.h"

namespace vumo::darwin {
namespace {

namespace fs = std::filesystem;

class FileTypeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sim::resetDesktop();
    char pattern[] = "/tmp/vumo-darwin-types-XXXXXX";
    // mkdtemp rewrites the pattern in place, and dir_ copies it before the array goes out of
    // scope.
    dir_ = mkdtemp(pattern);
    for (const char* name : {"photo.JPG", "notes.txt", "README", "archive.tar.gz", "blob.xyz"}) {
      // The temporary ofstream writes one byte and closes at the end of the statement.
      std::ofstream(dir_ / name) << "x";
    }
    // Creating Contents gives Vumo.app a bundle layout, not just an .app name.
    fs::create_directories(dir_ / "Vumo.app" / "Contents");
    fs::create_directory(dir_ / "folder");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string at(const char* name) { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(FileTypeTest, ConformanceTable) {
  const struct {
    const char* item;
    const char* type;
    bool conforms;
  } cases[] = {
      {"photo.JPG", "public.image", true},
      {"photo.JPG", "public.jpeg", true},
      {"photo.JPG", "public.data", true},
      {"photo.JPG", "public.folder", false},
      {"notes.txt", "public.text", true},
      {"notes.txt", "public.image", false},
      {"README", "public.data", true},
      {"README", "public.text", false},
      {"archive.tar.gz", "public.archive", true},
      {"blob.xyz", "public.data", true},
      {"blob.xyz", "public.content", false},
      {"folder", "public.folder", true},
      {"folder", "public.directory", true},
      {"folder", "public.data", false},
      {"Vumo.app", "com.apple.application-bundle", true},
      {"Vumo.app", "com.apple.application", true},
      {"Vumo.app", "public.folder", false},
      {"photo.JPG", "com.example.unknown", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conformsTo(at(c.item), c.type), c.conforms) << c.item << " " << c.type;
  }
  EXPECT_TRUE(conformsTo(at("folder") + "/../photo.JPG", "public.jpeg"));
}

TEST_F(FileTypeTest, PathFormIsACallerError) {
  for (const std::string& path :
       {std::string(""), std::string("relative/x.txt"), std::string("/tmp/a\0b", 8)}) {
    try {
      conformsTo(path, "public.data");
      // Reached only if no exception was thrown.
      ADD_FAILURE() << path;
    } catch (const DarwinError& error) {
      EXPECT_EQ(error.code(), "InvalidArg");
      EXPECT_STREQ(error.what(), "fileType.conformsTo requires an absolute path without NUL bytes");
    }
  }
}

TEST_F(FileTypeTest, FileSystemFailuresCarryTheSystemDescription) {
  try {
    conformsTo(at("missing.txt"), "public.data");
    ADD_FAILURE();
  } catch (const DarwinError& error) {
    EXPECT_EQ(error.code(), "GenericFailure");
    EXPECT_EQ(
        std::string(error.what()),
        "fileType.conformsTo cannot access item: The file \xE2\x80\x9Cmissing.txt\xE2\x80\x9D "
        "couldn\xE2\x80\x99t be opened because there is no such file.");
  }
  // From here on the item exists, but its content-type query fails, so the message uses the query
  // prefix instead of the access prefix.
  platform::sim::failContentTypeQueries(
      platform::ItemError{256, "The operation couldn't be completed."});
  try {
    conformsTo(at("notes.txt"), "public.data");
    ADD_FAILURE();
  } catch (const DarwinError& error) {
    EXPECT_EQ(
        std::string(error.what()),
        "fileType.conformsTo cannot query content type: The operation couldn't be completed.");
  }
}

}  // namespace
}  // namespace vumo::darwin
