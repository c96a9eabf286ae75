/*
 * Checks the pure helpers that a share request is built from: path-name splitting, picking a free
 * destination name, writing the manifest JSON, the deep link and the host application's path. Most
 * tests drive uniqueDestination with a predicate standing in for the disk and a UniqueNameMemory
 * that is passed to every call, so a later search for the same name and directory resumes from
 * where the earlier one stopped. Each test builds its own memory.
 */
#include "share_handoff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace vumo::share {
namespace {

using ::testing::ElementsAre;

// Edge cases from the table: a trailing slash is dropped, and a leading dot or a trailing dot does
// not start an extension. "/" and "" come back unchanged.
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
  // take inserts every returned path into taken, so the next call sees it as existing. An empty
  // string stands for a failed search.
  auto exists = [&](const std::string& p) { return taken.count(p) > 0; };
  UniqueNameMemory memory;
  auto take = [&](std::string_view name) {
    std::string p = uniqueDestination(name, "/s/files", exists, memory).value_or("");
    taken.insert(p);
    return p;
  };
  EXPECT_EQ(take("a.txt"), "/s/files/a.txt");
  EXPECT_EQ(take("a.txt"), "/s/files/a 2.txt");
  EXPECT_EQ(take("a.txt"), "/s/files/a 3.txt");
  EXPECT_EQ(take("notes"), "/s/files/notes");
  EXPECT_EQ(take("notes"), "/s/files/notes 2");
  EXPECT_EQ(take("archive.tar.gz"), "/s/files/archive.tar.gz");
  // The number goes before the last extension only: "archive.tar.gz" becomes "archive.tar 2.gz".
  EXPECT_EQ(take("archive.tar.gz"), "/s/files/archive.tar 2.gz");
}

TEST(ShareUniqueDestination, StaysInsideTheDirectory) {
  // Names come from shared items; none may lead the destination out of "files".
  auto all = [](const std::string&) { return false; };
  // Marks as taken exactly the paths that the names "/" and ".." would resolve to, so both must be
  // numbered rather than used.
  auto existing = [](const std::string& p) { return p == "/s/files/" || p == "/s/files/.."; };
  UniqueNameMemory memory;
  EXPECT_EQ(uniqueDestination("/", "/s/files", existing, memory), "/s/files/ 2");
  EXPECT_EQ(uniqueDestination("..", "/s/files", existing, memory), "/s/files/.. 2");
  // A trailing slash on the directory does not produce a doubled separator.
  EXPECT_EQ(uniqueDestination("x", "/s/files/", all, memory), "/s/files/x");
}

// One search asks about a bounded number of names; the next search for the same name goes on
// from there, so numbers beyond the first search's reach are still found.
TEST(ShareUniqueDestination, GivesUpAfterABoundedSearch) {
  unsigned long asked = 0;
  auto everythingBut = [&](const std::string& p) {
    ++asked;
    // Every name but "x 15000.png" reads as taken, so the first search runs out of tries and
    // returns nullopt after exactly kUniqueNameTries questions.
    return p != "/s/files/x 15000.png";
  };
  UniqueNameMemory memory;
  EXPECT_EQ(uniqueDestination("x.png", "/s/files", everythingBut, memory), std::nullopt);
  EXPECT_EQ(asked, kUniqueNameTries);
  asked = 0;
  // The memory resumes the count, so the second search reaches 15000 within one more bounded run.
  EXPECT_EQ(uniqueDestination("x.png", "/s/files", everythingBut, memory), "/s/files/x 15000.png");
  EXPECT_LE(asked, kUniqueNameTries);
}

// Many attachments of one name cost about what as many distinct names cost: each search starts
// where the last one for that name stopped, still asking the disk, where other files may have
// taken a number since, and a number given out but never written stays free.
TEST(ShareUniqueDestination, EachNameGoesOnWhereItsLastSearchStopped) {
  constexpr int kCount = 2000;
  std::set<std::string> taken = {"/s/files/a 4.png"};  // there before
  unsigned long asked = 0;
  auto exists = [&](const std::string& p) {
    ++asked;
    return taken.count(p) > 0;
  };
  UniqueNameMemory memory;
  std::vector<std::string> given;
  for (int i = 0; i < kCount; ++i) {
    given.push_back(uniqueDestination("a.png", "/s/files", exists, memory).value_or(""));
    taken.insert(given.back());
    // Trace: given[0] is "a.png", then numbers 2 and 3, skipping 4, which was already there. When
    // i is 10, "a 12.png" has been handed out. "a 13.png" then appears, so given[11] is "a
    // 14.png".
    if (i == 10) taken.insert("/s/files/a 13.png");  // written by something else meanwhile
  }
  // At most three questions per call keeps the cost linear in kCount rather than quadratic.
  EXPECT_LE(asked, 3u * kCount);
  EXPECT_THAT(std::vector<std::string>(given.begin(), given.begin() + 12),
              ElementsAre("/s/files/a.png", "/s/files/a 2.png", "/s/files/a 3.png",
                          "/s/files/a 5.png", "/s/files/a 6.png", "/s/files/a 7.png",
                          "/s/files/a 8.png", "/s/files/a 9.png", "/s/files/a 10.png",
                          "/s/files/a 11.png", "/s/files/a 12.png", "/s/files/a 14.png"));
  // Numbers 1 through 2002 minus the skipped 4 and 13 make 2000 names, so the last is kCount + 2.
  EXPECT_EQ(given.back(), "/s/files/a " + std::to_string(kCount + 2) + ".png");
  const std::string unwritten = "/s/files/a " + std::to_string(kCount + 3) + ".png";
  // These results are never added to taken, so the disk still reports the name free and both calls
  // return it.
  EXPECT_EQ(uniqueDestination("a.png", "/s/files", exists, memory), unwritten);
  EXPECT_EQ(uniqueDestination("a.png", "/s/files", exists, memory), unwritten);
  // Other names, extensions and directories count on their own.
  EXPECT_EQ(uniqueDestination("a.jpg", "/s/files", exists, memory), "/s/files/a.jpg");
  EXPECT_EQ(uniqueDestination("a.png", "/t/files", exists, memory), "/t/files/a.png");
}

TEST(SharePathNames, NulBytesSeparateLikeSlashes) {
  using namespace std::string_literals;
  // The s literal keeps the NUL inside the string. After the NUL becomes '/', only ".png" is left
  // as the last component.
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
  // An empty array still prints its blank inner line.
  EXPECT_EQ(manifestJSON("ID", {}),
            "{\n  \"id\" : \"ID\",\n  \"items\" : [\n\n  ],\n  \"version\" : 1\n}");
}

TEST(ShareDeepLink, CarriesOnlyTheRequestID) {
  EXPECT_EQ(deepLinkText("0F3C2A1B-0000-4000-8000-00000000000A"),
            "vumo-pell://share/0F3C2A1B-0000-4000-8000-00000000000A");
}

TEST(ShareHostApplication, IsThreeLevelsAboveTheBundleWhenItIsAnApp) {
  // Three components above the bundle are taken, and only a result whose last component ends in
  // ".app" counts.
  EXPECT_EQ(hostApplicationPath("/Applications/Vumo.app/Contents/PlugIns/VumoPellShare.appex"),
            "/Applications/Vumo.app");
  EXPECT_EQ(hostApplicationPath("/Applications/Vumo.app/Contents/PlugIns/VumoPellShare.appex/"),
            "/Applications/Vumo.app");
  EXPECT_EQ(hostApplicationPath("/opt/build/dist/bin"), std::nullopt);
  // "Vumo.application" does not end in ".app", so no host is found.
  EXPECT_EQ(hostApplicationPath("/Vumo.application/Contents/PlugIns/X.appex"), std::nullopt);
  EXPECT_EQ(hostApplicationPath("bin"), std::nullopt);
}

}  // namespace
}  // namespace vumo::share
