/*
 * Tests the attribution state file under the home's Library/Application
 * Support/<attributionDirName>. It checks the file's path and the creation of its directory, that
 * only JSON objects are read, and that planted or oversized files are refused. It also checks that
 * writes produce compact JSON with sorted keys. Each test gets a fresh temporary home, and the
 * fixture's helpers write or read the file directly to set up and inspect what the functions under
 * test see.
 */
#include "vumo/installer/attribution_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bounded_child.h"
#include "temp_dir.h"
#include "vumo/platform/file_io.h"

namespace vumo::installer {
namespace {

namespace fs = std::filesystem;

class AttributionFileTest : public ::testing::Test {
 protected:
  // directory() hardcodes "Vumo", which the first test confirms is the stable identity's directory
  // name.
  AttributionFileTest() : identity(InstallerIdentity::stable()) {}
  std::string directory() const { return home / "Library/Application Support/Vumo"; }
  std::string file() const { return directory() + "/pc-attribution.json"; }
  // Writes raw bytes past writeAttributionState, so malformed or hostile content can be planted.
  void put(const std::string& content) {
    fs::create_directories(directory());
    std::ofstream(file(), std::ios::binary) << content;
  }
  std::string content() const {
    std::string bytes;
    // Capped at 1 << 20 bytes, far more than any file these tests write.
    platform::readFile(file(), bytes, 1 << 20);
    return bytes;
  }

  vumo::testing::TempDir home;
  InstallerIdentity identity;
};

// Merely asking for the path creates the directory, and the path follows
// identity.attributionDirName.
TEST_F(AttributionFileTest, FileLivesInTheAttributionDirectoryWhichIsCreated) {
  EXPECT_EQ(attributionFileURL(identity, home.path()), file());
  EXPECT_TRUE(fs::is_directory(directory()));
  identity.attributionDirName = "Other";
  EXPECT_EQ(attributionFileURL(identity, home.path()),
            home / "Library/Application Support/Other/pc-attribution.json");
}

TEST_F(AttributionFileTest, ReadsOnlyJsonObjects) {
  // A directory that does not exist yet gives no state, but the read still creates it.
  identity.attributionDirName = "NotYetThere";
  EXPECT_FALSE(readAttributionState(identity, home.path()));
  EXPECT_TRUE(fs::is_directory(home / "Library/Application Support/NotYetThere"));
  // Restored so that put() and the later reads agree on the "Vumo" directory.
  identity = InstallerIdentity::stable();

  // An array, a bare string, truncated JSON, empty input, a number and an object whose string
  // holds the invalid UTF-8 byte 0xFF all read as no state.
  for (const char* content : {"[1,2]", "\"bare\"", "{broken", "", "12", "{\"a\":\"\xFF\"}"}) {
    put(content);
    EXPECT_FALSE(readAttributionState(identity, home.path())) << content;
  }
  // Keys other than install_id are kept in the returned object.
  put("{\"install_id\":\"x\",\"n\":1}");
  auto state = readAttributionState(identity, home.path());
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["install_id"], "x");
}

// A state file that someone else placed: a FIFO, a link to an endless device, one larger than
// any state or nested deeper than one reads as no state, without blocking or crashing.
TEST_F(AttributionFileTest, PlantedFilesReadAsNoState) {
  // 400000 levels of array nesting inside an otherwise valid object.
  const std::string deep =
      "{\"install_id\":\"x\",\"a\":" + std::string(400000, '[') + std::string(400000, ']') + "}";
  // A valid object padded with 1 << 20 spaces, so the file is just over 1 MiB.
  const std::string large = "{\"install_id\":\"x\"}" + std::string(size_t{1} << 20, ' ');
  // Kind 0 is a FIFO, 1 a symlink to /dev/zero, 2 the deep file and 3 the large one; each starts
  // from a removed file.
  for (int kind = 0; kind < 4; ++kind) {
    SCOPED_TRACE(kind);
    fs::remove(file());
    fs::create_directories(directory());
    if (kind == 0) {
      // A FIFO with no writer, which a plain blocking open for reading would wait on.
      ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    }
    if (kind == 1) {
      ASSERT_EQ(::symlink("/dev/zero", file().c_str()), 0);
    }
    if (kind == 2) put(deep);
    if (kind == 3) put(large);
    // The read and the optional copy run inside runBounded, and only its described status is
    // compared, expected "exit 0" for every kind.
    int status = vumo::testing::runBounded([&] {
      std::optional<nlohmann::json> state = readAttributionState(identity, home.path());
      std::optional<nlohmann::json> copy = state;  // as the installer keeps an earlier state
      return !copy;
    });
    EXPECT_EQ(vumo::testing::describeExit(status), "exit 0");
  }
  // 64 nested arrays parse, but the top level is not an object.
  put(std::string(64, '[') + std::string(64, ']'));
  EXPECT_FALSE(readAttributionState(identity, home.path()));  // read, but no object
  // 63 arrays inside an object, 64 levels in all, still read as state.
  put("{\"install_id\":\"x\",\"a\":" + std::string(63, '[') + std::string(63, ']') + "}");
  EXPECT_TRUE(readAttributionState(identity, home.path()));
}

TEST_F(AttributionFileTest, WritesCompactJsonWithSortedKeysAtomically) {
  // Keys are given unsorted, and the 13-digit int64 checks that large integers survive the write
  // and read.
  nlohmann::json state = {{"telemetry_schema_version", 2},
                          {"install_time_ms", int64_t{1700000000123}},
                          {"is_new_install", true},
                          {"download_id", "0c/x"},
                          {"attribution_state", "captured"}};
  writeAttributionState(state, identity, home.path());
  EXPECT_EQ(content(),
            "{\"attribution_state\":\"captured\",\"download_id\":\"0c/x\",\"install_time_ms\":"
            "1700000000123,\"is_new_install\":true,\"telemetry_schema_version\":2}");
  // The written state reads back equal to what was written.
  EXPECT_EQ(readAttributionState(identity, home.path()), state);

  // A second write replaces the whole file, and the directory then holds one entry, so no
  // temporary file is left beside it.
  writeAttributionState({{"b", false}, {"a", 1}}, identity, home.path());
  EXPECT_EQ(content(), "{\"a\":1,\"b\":false}");
  EXPECT_EQ(std::distance(fs::directory_iterator(directory()), fs::directory_iterator()), 1);
}

TEST_F(AttributionFileTest, WriteFailures) {
  // Not serializable: an error, and nothing created on disk.
  try {
    // "\xFF" is not valid UTF-8, so serialization fails before anything on disk is touched, not
    // even Library.
    writeAttributionState({{"a", "\xFF"}}, identity, home.path());
    FAIL();
  } catch (const Error& error) {
    ASSERT_TRUE(error.record());
    EXPECT_EQ(error.record()->domain, platform::kCocoaErrorDomain);
  }
  EXPECT_FALSE(fs::exists(home / "Library"));

  // The attribution directory cannot be created: the file system's error; reading gives nothing.
  fs::create_directories(home / "Library/Application Support");
  // A regular file where the directory belongs makes creation fail with ENOTDIR;
  // attributionFileURL throws, while readAttributionState only reports no state.
  std::ofstream(directory()) << "a file where the directory belongs";
  EXPECT_THROW(attributionFileURL(identity, home.path()), Error);
  EXPECT_FALSE(readAttributionState(identity, home.path()));
  try {
    writeAttributionState({{"a", 1}}, identity, home.path());
    FAIL();
  } catch (const Error& error) {
    ASSERT_TRUE(error.record());
    EXPECT_EQ(error.record()->domain, platform::kCocoaErrorDomain);
    ASSERT_TRUE(error.record()->underlying());
    EXPECT_EQ(error.record()->underlying()->code, ENOTDIR);
  }
}

}  // namespace
}  // namespace vumo::installer
