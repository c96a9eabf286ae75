/*
 * Tests the platform layer that a simulated share extension runs on: URL parsing and building, the
 * uniform type tree, the temporary directory chosen from environment variables, item providers
 * that hand out file copies, and the JSON share-items file. The URL cases change the simulated
 * operating system version with sim::setOperatingSystemVersion, so sim::resetDesktop must run
 * before later cases depend on the current behaviour. Provider loads only complete when their
 * EventLoop runs.
 */
#include "vumo/platform/share_host.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "../../testing/bounded_child.h"
#include "vumo/platform/sim_control.h"
#include "vumo/platform/system.h"
#include "vumo/platform/uniform_type.h"

namespace vumo::platform {
namespace {

namespace fs = std::filesystem;

TEST(ShareHostUrl, ParsesAndBuildsURLs) {
  EXPECT_TRUE(Url::withString("vumo-pell://share/0F3C2A1B-0000-4000-8000-00000000000A"));
  // Before macOS 14 the parser refuses what later systems percent-encode.
  sim::setOperatingSystemVersion({13, 6, 0});
  EXPECT_FALSE(Url::withString("vumo-pell://share/bad id"));
  EXPECT_FALSE(Url::withString("https://x.test/%zz"));
  // After the reset the same string with a space parses, and the space comes back as %20.
  sim::resetDesktop();
  EXPECT_EQ(Url::withString("vumo-pell://share/bad id")->absoluteString(),
            "vumo-pell://share/bad%20id");
  Url file = Url::fileURLWithPath("/tmp/a b/报告.pdf");
  EXPECT_TRUE(file.isFileURL());
  // The space and each UTF-8 byte of the non-ASCII name are percent-encoded, while path() returns
  // the decoded text unchanged.
  EXPECT_EQ(file.absoluteString(), "file:///tmp/a%20b/%E6%8A%A5%E5%91%8A.pdf");
  EXPECT_EQ(file.path(), "/tmp/a b/报告.pdf");
  EXPECT_FALSE(Url::withString("https://x.test/a")->isFileURL());
}

TEST(ShareHostTypes, ConformanceFollowsTheTypeTree) {
  auto png = uniformTypeWithIdentifier("public.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->preferredFilenameExtension, "png");
  // public.png reaches public.data through its ancestors, not as a direct parent, yet does not
  // reach public.text.
  EXPECT_TRUE(uniformTypeConforms(*png, "public.data"));
  EXPECT_FALSE(uniformTypeConforms(*png, "public.text"));
  EXPECT_TRUE(uniformTypeConforms(*uniformTypeWithIdentifier("public.file-url"), "public.url"));
  EXPECT_TRUE(
      uniformTypeConforms(*uniformTypeWithIdentifier("public.utf8-plain-text"), "public.text"));
  // A folder is not data, so conformance does not hold for every type.
  EXPECT_FALSE(uniformTypeConforms(*uniformTypeWithIdentifier("public.folder"), "public.data"));
  // An identifier outside the tree gives an empty result, not a placeholder type.
  EXPECT_FALSE(uniformTypeWithIdentifier("com.example.unknown"));
}

// The simulated variable wins when it is non-empty, and TMPDIR is the fallback. An empty value
// counts as unset, and /tmp/ is the last resort. The result ends in exactly one slash: "/sys/tmp"
// and "/sys/tmp/" both give "/sys/tmp/".
TEST(ShareHostTemporaryDirectory, EmptyVariablesNameNoDirectory) {
  struct Case {
    const char* simulated;  // VUMO_SIM_TMPDIR; null: unset
    const char* system;     // TMPDIR; null: unset
    const char* expected;
  };
  // A null value unsets the variable, so the table can express "unset" as well as "empty".
  auto put = [](const char* name, const char* value) {
    value ? setenv(name, value, 1) : unsetenv(name);
  };
  const char* saved = getenv("TMPDIR");
  // getenv's pointer may be overwritten by the setenv calls below, so the value is copied before
  // the loop.
  const std::optional<std::string> system =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const Case& c : {
           Case{"/sim/tmp", "/sys/tmp", "/sim/tmp/"},
           Case{nullptr, "/sys/tmp/", "/sys/tmp/"},
           Case{"", "/sys/tmp", "/sys/tmp/"},
           Case{"", "", "/tmp/"},
           Case{nullptr, nullptr, "/tmp/"},
       }) {
    put("VUMO_SIM_TMPDIR", c.simulated);
    put("TMPDIR", c.system);
    EXPECT_EQ(temporaryDirectory(), c.expected)
        << (c.simulated ? c.simulated : "(unset)") << " " << (c.system ? c.system : "(unset)");
  }
  unsetenv("VUMO_SIM_TMPDIR");
  // Restores TMPDIR to its value before the test, including leaving it unset if it was unset.
  put("TMPDIR", system ? system->c_str() : nullptr);
}

TEST(ShareHostProvider, FileRepresentationIsATemporaryCopyRemovedAfterTheCompletion) {
  std::string pattern = ::testing::TempDir() + "vumo-share-host-XXXXXX";
  // mkdtemp replaces the XXXXXX in the buffer in place and returns null on failure.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  fs::path root = pattern;
  std::ofstream(root / "photo.png") << "PNG";
  EventLoop loop(EventLoop::Clock::kVirtual);
  SimRepresentation rep;
  rep.type = "public.png";
  rep.file = (root / "photo.png").string();
  auto provider = makeSimItemProvider({std::nullopt, {rep}}, loop, (root / "scratch").string());
  // public.png conforms to public.image through the type tree even though only public.png was
  // registered.
  EXPECT_TRUE(provider->hasItemConformingToTypeIdentifier("public.image"));
  EXPECT_FALSE(provider->hasItemConformingToTypeIdentifier("public.url"));
  std::string handed;
  std::string content;
  // The callback gets a path to a copy placed under the scratch directory. The copy is read inside
  // the callback because it is deleted once the callback returns.
  provider->loadFileRepresentation("public.png", [&](auto path, auto error) {
    ASSERT_TRUE(path) << error->localizedDescription;
    handed = *path;
    std::ifstream(*path) >> content;
  });
  // The load completes only while the virtual-clock loop runs, so the checks after this line see
  // the finished callback.
  loop.run();
  EXPECT_EQ(content, "PNG");
  EXPECT_NE(handed, rep.file);
  EXPECT_FALSE(fs::exists(handed));
  fs::remove_all(root);
}

// The items file is the simulation's input: whatever it holds, a file that is not the format
// is refused with a reason, before its nesting costs memory, and nothing is thrown.
TEST(ShareHostItems, FilesThatAreNotTheFormatAreRefusedWithTheReason) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Wraps one member into the single representation of a single attachment of a single item, so
  // each case differs from a valid file in one place.
  auto representation = [](const std::string& member) {
    return R"([{"attachments": [{"representations": [{"type": "public.png", )" + member + "}]}]}]";
  };
  const std::string tooDeep = "share items nest deeper than 64 levels";
  const std::vector<Case> cases = {
      {representation(R"("delay": "soon")"), "\"delay\" must be a number"},
      {representation(R"("never": 1)"), "\"never\" must be true or false"},
      {representation(R"("hang": "yes")"), "\"hang\" must be true or false"},
      {representation(R"("data": ["P", "N", "G"])"), "\"data\" must be a string"},
      {representation(R"("error": null)"), "\"error\" must be a string"},
      {R"([{"attachments": [{"suggestedName": 7, "representations": []}]}])",
       "\"suggestedName\" must be a string"},
      {R"([{"attachments": [{"representations": {}}]}])", "\"representations\" must be an array"},
      {R"([{"attachments": "a.png"}])", "\"attachments\" must be an array"},
      {R"({"attachments": []})", "share items must be a JSON array"},
      {"[[", "share items must be a JSON array"},
      {std::string(65, '[') + std::string(65, ']'), tooDeep},
      {std::string(size_t{16} << 20, '['), tooDeep},
  };
  for (const Case& c : cases) {
    // Only a prefix is traced, because one case is 16 MiB long.
    SCOPED_TRACE(c.json.substr(0, 100));
    // Far less memory than a document nested a million levels deep takes.
    int status = vumo::testing::runBounded(
        [&] {
          EventLoop loop(EventLoop::Clock::kVirtual);
          std::optional<std::vector<ExtensionItem>> items;
          std::string error;
          bool parsed = parseSimShareItems(c.json, loop, "/nonexistent", items, error);
          // Only an exit status comes back from the bounded child, so any mismatch is printed to
          // stderr to make it visible.
          if (parsed || error != c.error) std::fprintf(stderr, "error: %s\n", error.c_str());
          return !parsed && error == c.error;
        },
        size_t{64} << 20);
    EXPECT_EQ(status, 0) << vumo::testing::describeExit(status);
  }
  // Nesting as deep as the format needs, and every member of its type, is read; brackets in a
  // string (after an escaped quote too) nest nothing.
  EventLoop loop(EventLoop::Clock::kVirtual);
  std::optional<std::vector<ExtensionItem>> items;
  std::string error;
  // This is an escaped quote, 100 '[' and an escaped backslash. If the brackets counted as nesting
  // they would exceed the 64-level limit, so parsing succeeds only if string contents are skipped.
  const std::string brackets = R"(\")" + std::string(100, '[') + R"(\\)";
  ASSERT_TRUE(
      parseSimShareItems(representation(R"("data": ")" + brackets +
                                        R"(", "delay": 1.5, "never": false, "hang": false)"),
                         loop, "/nonexistent", items, error))
      << error;
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(items->at(0).attachments->size(), 1u);
}

}  // namespace
}  // namespace vumo::platform
