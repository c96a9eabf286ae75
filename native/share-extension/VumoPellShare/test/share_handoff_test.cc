#include "share_handoff.h"

#include <gtest/gtest.h>

#include <set>

namespace vumo::share {
namespace {

TEST(SharePathNames, FollowTheStringPathRules) {
  struct Case {
    const char* path;
    const char* last;
    const char* extension;
    const char* withoutExtension;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/a/b/report.pdf", "report.pdf", "pdf", "/a/b/report"},
           {"archive.tar.gz", "archive.tar.gz", "gz", "archive.tar"},
           {"notes", "notes", "", "notes"},
           {".hidden", ".hidden", "", ".hidden"},
           {"dir/", "dir", "", "dir"},
           {"trailing.", "trailing.", "", "trailing."},
           {"..", "..", "", ".."},
           {"/", "/", "", "/"},
           {"", "", "", ""},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lastPathComponent(c.path), c.last);
    EXPECT_EQ(pathExtension(c.path), c.extension);
    EXPECT_EQ(deletingPathExtension(c.path), c.withoutExtension);
  }
}

TEST(ShareUniqueDestination, NumbersTakenNamesBeforeTheLastExtension) {
  std::set<std::string> taken;
  auto exists = [&](const std::string& p) { return taken.count(p) > 0; };
  auto take = [&](std::string_view name) {
    std::string p = uniqueDestination(name, "/s/files", exists).value_or("");
    taken.insert(p);
    return p;
  };
  EXPECT_EQ(take("a.txt"), "/s/files/a.txt");
  EXPECT_EQ(take("a.txt"), "/s/files/a 2.txt");
  EXPECT_EQ(take("a.txt"), "/s/files/a 3.txt");
  EXPECT_EQ(take("notes"), "/s/files/notes");
  EXPECT_EQ(take("notes"), "/s/files/notes 2");
  EXPECT_EQ(take("archive.tar.gz"), "/s/files/archive.tar.gz");
  EXPECT_EQ(take("archive.tar.gz"), "/s/files/archive.tar 2.gz");
}

TEST(ShareUniqueDestination, StaysInsideTheDirectory) {
  // Names come from shared items; none may lead the destination out of "files".
  auto all = [](const std::string&) { return false; };
  auto existing = [](const std::string& p) { return p == "/s/files/" || p == "/s/files/.."; };
  EXPECT_EQ(uniqueDestination("/", "/s/files", existing), "/s/files/ 2");
  EXPECT_EQ(uniqueDestination("..", "/s/files", existing), "/s/files/.. 2");
  EXPECT_EQ(uniqueDestination("x", "/s/files/", all), "/s/files/x");
}

TEST(ShareUniqueDestination, GivesUpAfterABoundedSearch) {
  unsigned long asked = 0;
  auto everything = [&](const std::string&) { return ++asked > 0; };
  EXPECT_EQ(uniqueDestination("x.png", "/s/files", everything), std::nullopt);
  EXPECT_EQ(asked, kUniqueNameTries);
}

TEST(SharePathNames, NulBytesSeparateLikeSlashes) {
  using namespace std::string_literals;
  EXPECT_EQ(lastPathComponent(nulBytesAsSeparators("x\0.png"s)), ".png");
  EXPECT_EQ(nulBytesAsSeparators("/in/a\0b\0"s), "/in/a/b/");
  EXPECT_EQ(nulBytesAsSeparators("plain"), "plain");
}

TEST(ShareManifest, IsPrettySortedAndEscapesSlashes) {
  std::vector<ManifestItem> items = {
      {{"kind", "file"}, {"name", "a.txt"}, {"path", "/tmp/vumo-share/ID/files/a.txt"}},
      {{"kind", "text"}, {"text", "line\n\"quoted\" \\ 中文\x01"}},
      {{"kind", "url"}, {"url", "https://example.com/a?b=c"}},
  };
  EXPECT_EQ(manifestJSON("ID", items),
            "{\n"
            "  \"id\" : \"ID\",\n"
            "  \"items\" : [\n"
            "    {\n"
            "      \"kind\" : \"file\",\n"
            "      \"name\" : \"a.txt\",\n"
            "      \"path\" : \"\\/tmp\\/vumo-share\\/ID\\/files\\/a.txt\"\n"
            "    },\n"
            "    {\n"
            "      \"kind\" : \"text\",\n"
            "      \"text\" : \"line\\n\\\"quoted\\\" \\\\ 中文\\u0001\"\n"
            "    },\n"
            "    {\n"
            "      \"kind\" : \"url\",\n"
            "      \"url\" : \"https:\\/\\/example.com\\/a?b=c\"\n"
            "    }\n"
            "  ],\n"
            "  \"version\" : 1\n"
            "}");
  // The serializer's output is still plain JSON.
  auto parsed = nlohmann::json::parse(manifestJSON("ID", items));
  EXPECT_EQ(parsed["items"][2]["url"], "https://example.com/a?b=c");
}

TEST(ShareManifest, EmptyItemList) {
  EXPECT_EQ(manifestJSON("ID", {}),
            "{\n  \"id\" : \"ID\",\n  \"items\" : [\n\n  ],\n  \"version\" : 1\n}");
}

TEST(ShareDeepLink, CarriesOnlyTheRequestID) {
  EXPECT_EQ(deepLinkText("0F3C2A1B-0000-4000-8000-00000000000A"),
            "vumo-pell://share/0F3C2A1B-0000-4000-8000-00000000000A");
}

TEST(ShareHostApplication, IsThreeLevelsAboveTheBundleWhenItIsAnApp) {
  EXPECT_EQ(hostApplicationPath("/Applications/Vumo.app/Contents/PlugIns/VumoPellShare.appex"),
            "/Applications/Vumo.app");
  EXPECT_EQ(hostApplicationPath("/Applications/Vumo.app/Contents/PlugIns/VumoPellShare.appex/"),
            "/Applications/Vumo.app");
  EXPECT_EQ(hostApplicationPath("/opt/build/dist/bin"), std::nullopt);
  EXPECT_EQ(hostApplicationPath("/Vumo.application/Contents/PlugIns/X.appex"), std::nullopt);
  EXPECT_EQ(hostApplicationPath("bin"), std::nullopt);
}

}  // namespace
}  // namespace vumo::share
