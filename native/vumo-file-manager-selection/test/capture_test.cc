/*
 * Tests run capture_finder_selection against a simulated desktop whose scripted Finder supplies
 * menus, a focused window's document, copied URLs and a copy effect. A FakeClock stands in for
 * real waits, so deadlines are reached by counting sleeps and clock readings rather than by
 * elapsed time. The Capture fixture resets the desktop, grants Accessibility trust and scripts a
 * Documents folder with two copied files; each case then installs the Finder and calls capture(),
 * which also checks that notify ran exactly once. Outcomes are judged by paths, folder, the diag
 * string, press counts and the pasteboard contents left behind.
 */
#include <gtest/gtest.h>

#include <new>

#include "../../testing/bounded_child.h"
#include "../src/macos.h"
#include "vumo/platform/accessibility.h"
#include "vumo/platform/dispatch.h"
#include "vumo/platform/pasteboard.h"
#include "vumo/platform/sim_control.h"
#include "vumo/platform/sim_finder.h"
#include "vumo/platform/url.h"
#include "vumo/platform/workspace.h"

namespace vumo_file_manager_selection {
namespace {

using namespace std::chrono_literals;
using p::AXValue;
using p::sim::FinderScript;
using p::sim::ScriptedMenu;
using p::sim::ScriptedMenuItem;

constexpr int32_t kPid = 4242;
// Larger than any copied list here, so the item limit never cuts a result unless a test passes its
// own limit.
constexpr uint32_t kMany = 100;

// A clock that moves only when the capture sleeps (or by `stepPerNow` on each reading).
struct FakeClock {
  // Time is never reset between capture() calls in one test; it keeps running, and only the start
  // used for onSleep moves.
  std::chrono::steady_clock::time_point t{};
  std::chrono::milliseconds stepPerNow{0};
  int sleeps = 0;
  std::function<void(std::chrono::milliseconds elapsed)> onSleep;

  // The lambdas capture this, so the FakeClock must outlive the CaptureClock; start is taken now,
  // so onSleep's elapsed time counts from when this clock was made.
  CaptureClock clock() {
    auto start = t;
    return {[this] {
              // The value is read before stepping, so with stepPerNow at 300 ms successive
              // readings return t, t+300, t+600 and so on.
              auto now = t;
              t += stepPerNow;
              return now;
            },
            [this, start](std::chrono::milliseconds d) {
              ++sleeps;
              t += d;
              if (onSleep)
                onSleep(std::chrono::duration_cast<std::chrono::milliseconds>(t - start));
            }};
  }
};

p::PasteboardItem textItem(const std::string& text) {
  p::PasteboardItem item;
  item.setDataForType(text, "public.utf8-plain-text");
  return item;
}

using Entries = std::vector<std::vector<std::pair<std::string, std::optional<std::string>>>>;

// Lists every type of every item with its data, or no data when a type cannot be read, so restored
// contents can be compared exactly.
Entries pasteboardEntries() {
  Entries out;
  auto items = p::generalPasteboardItems();
  for (const auto& item : *items) {
    out.emplace_back();
    for (const auto& type : item.types()) out.back().emplace_back(type, item.dataForType(type));
  }
  return out;
}

class Capture : public ::testing::Test {
 protected:
  // The default script: a string document naming the Documents folder and two file URLs, one with
  // an escaped space, that the Copy press puts on the pasteboard.
  void SetUp() override {
    p::sim::resetDesktop();
    p::sim::setAccessibilityTrusted(true);
    script.pid = kPid;
    script.document = AXValue::string("file:///Users/me/Documents/");
    script.copiedURLs = {"file:///Users/me/Documents/a.txt",
                         "file:///Users/me/Documents/My%20File.pdf"};
  }
  void TearDown() override { p::sim::resetDesktop(); }

  // notified is reset on each call, so loops that capture repeatedly check exactly one
  // notification per capture.
  SelectionResult capture(uint32_t maxItems = kMany, int32_t pid = kPid) {
    notified = 0;
    auto result = capture_finder_selection(
        pid, maxItems, [this] { ++notified; }, fake.clock());
    EXPECT_EQ(notified, 1) << "notify must run exactly once";
    return result;
  }

  int presses() { return p::sim::axActionCount(finder.copyItem, "AXPress"); }

  FinderScript script;
  p::sim::InstalledFinder finder;
  FakeClock fake;
  int notified = 0;
};

TEST_F(Capture, SelectionAndFolderReadThenPasteboardRestoredAsTransient) {
  p::PasteboardItem rich;
  rich.setDataForType("hello", "public.utf8-plain-text");
  // The type without readable data is missing from the expected restore, because the snapshot
  // keeps only types whose data could be read.
  rich.addUnreadableType("com.example.promised");
  rich.setDataForType("<b>hello</b>", "public.html");
  p::sim::writeGeneralPasteboard({rich, textItem("second")});
  finder = p::sim::installFinder(script);

  auto result = capture();
  // The escaped space is decoded and the folder's trailing slash is dropped, both by the URL path
  // conversion.
  EXPECT_EQ(result.paths, (std::vector<std::string>{"/Users/me/Documents/a.txt",
                                                    "/Users/me/Documents/My File.pdf"}));
  EXPECT_EQ(result.folder, "/Users/me/Documents");
  EXPECT_EQ(result.diag, "pressed win=1 doctype=string folder=/Users/me/Documents");
  EXPECT_EQ(presses(), 1);

  // Each restored item keeps its readable types in order and gains the transient marker with empty
  // data.
  Entries expected = {
      {{"public.utf8-plain-text", "hello"},
       {"public.html", "<b>hello</b>"},
       {"org.nspasteboard.TransientType", ""}},
      {{"public.utf8-plain-text", "second"}, {"org.nspasteboard.TransientType", ""}}};
  EXPECT_EQ(pasteboardEntries(), expected);
}

// Each case resets the desktop and reinstalls the Finder; two paths come back every time, because
// the folder does not affect the press.
TEST_F(Capture, FolderByDocumentKind) {
  struct Case {
    const char* name;
    std::optional<AXValue> document;
    std::optional<std::string> folder;
    const char* diag;
  };
  // An integer document still logs doctype=url, since every non-string kind takes that branch
  // before its kind is checked; a web URL string logs folder=- because only file URLs give a path.
  const Case cases[] = {
      {"no document", std::nullopt, std::nullopt, "pressed win=1 doctype=null"},
      {"url", AXValue::url("file:///Volumes/Data/My%20Stuff/"), "/Volumes/Data/My Stuff",
       "pressed win=1 doctype=url folder=/Volumes/Data/My Stuff"},
      {"url without absolute form", AXValue::url(std::nullopt), std::nullopt,
       "pressed win=1 doctype=url"},
      {"another object", AXValue::integer(3), std::nullopt, "pressed win=1 doctype=url"},
      {"web string", AXValue::string("https://example.com/a/"), std::nullopt,
       "pressed win=1 doctype=string folder=-"},
      {"root", AXValue::string("file:///"), "/", "pressed win=1 doctype=string folder=/"},
  };
  for (const auto& c : cases) {
    p::sim::resetDesktop();
    p::sim::setAccessibilityTrusted(true);
    script.document = c.document;
    finder = p::sim::installFinder(script);
    auto result = capture();
    EXPECT_EQ(result.folder, c.folder) << c.name;
    EXPECT_EQ(result.diag, c.diag) << c.name;
    EXPECT_EQ(result.paths.size(), 2u) << c.name;
  }
}

// With no focused window only win=0 is logged, and no doctype or folder token follows.
TEST_F(Capture, NoFocusedWindowStillPresses) {
  script.hasWindow = false;
  finder = p::sim::installFinder(script);
  auto result = capture();
  EXPECT_EQ(result.diag, "pressed win=0");
  EXPECT_FALSE(result.folder);
  EXPECT_EQ(result.paths.size(), 2u);
}

// The window is read before the Copy item is sought, so each skip still carries the folder tokens;
// a change count of 1, from the test's own write, shows that nothing cleared or restored the
// pasteboard.
TEST_F(Capture, SkipsWithoutAnEnabledCopyItemAndLeavesThePasteboardAlone) {
  struct Case {
    const char* name;
    std::function<void(FinderScript&)> change;
    const char* diag;
  };
  // Replaces the items of menus[3], the Edit position that findCopyItem tries first.
  auto editItems = [](std::vector<ScriptedMenuItem> items) {
    return [items](FinderScript& s) { s.menus[3].items = items; };
  };
  auto copyWith = [](AXValue key, std::optional<AXValue> modifiers,
                     std::optional<AXValue> enabled) {
    return ScriptedMenuItem{"Copy", key, modifiers, enabled, true};
  };
  const char* folderDiag = "skip win=1 doctype=string folder=/Users/me/Documents";
  // Each case fails one check of the Copy item: AXEnabled missing or not boolean, a lower-case
  // key, a modifier value of 2, a non-integral or missing modifier value, no menu bar or menus, or
  // a press that reports an error.
  const Case cases[] = {
      {"disabled", [](FinderScript& s) { s.menus = p::sim::finderMenus(false); }, folderDiag},
      {"enabled unreadable",
       editItems({copyWith(AXValue::string("C"), AXValue::integer(0), std::nullopt)}), folderDiag},
      {"enabled not boolean",
       editItems({copyWith(AXValue::string("C"), AXValue::integer(0), AXValue::integer(1))}),
       folderDiag},
      {"lower-case key",
       editItems({copyWith(AXValue::string("c"), AXValue::integer(0), AXValue::boolValue(true))}),
       folderDiag},
      {"with Option",
       editItems({copyWith(AXValue::string("C"), AXValue::integer(2), AXValue::boolValue(true))}),
       folderDiag},
      {"fractional modifiers",
       editItems({copyWith(AXValue::string("C"), AXValue::real(0.5), AXValue::boolValue(true))}),
       folderDiag},
      {"no modifiers",
       editItems({copyWith(AXValue::string("C"), std::nullopt, AXValue::boolValue(true))}),
       folderDiag},
      {"no menu bar", [](FinderScript& s) { s.hasMenuBar = false; }, folderDiag},
      {"no menus", [](FinderScript& s) { s.menus.clear(); }, folderDiag},
      {"press fails", [](FinderScript& s) { s.copyEffect = p::sim::CopyEffect::Fail; }, folderDiag},
  };
  for (const auto& c : cases) {
    p::sim::resetDesktop();
    p::sim::setAccessibilityTrusted(true);
    p::sim::writeGeneralPasteboard({textItem("mine")});
    FinderScript s = script;
    c.change(s);
    finder = p::sim::installFinder(s);
    auto result = capture();
    EXPECT_EQ(result.diag, c.diag) << c.name;
    EXPECT_TRUE(result.paths.empty()) << c.name;
    EXPECT_EQ(result.folder, "/Users/me/Documents") << c.name;
    EXPECT_EQ(p::generalPasteboardChangeCount(), 1) << c.name;
    EXPECT_EQ(pasteboardEntries(), (Entries{{{"public.utf8-plain-text", "mine"}}})) << c.name;
  }
}

// The scripted Copy item is reached only by the loop over every menu, because menus[3] either does
// not exist or has no items.
TEST_F(Capture, CopyFoundOutsideTheUsualMenu) {
  // A real-valued 0 converts exactly and counts as Command alone.
  ScriptedMenuItem copy{"Copy", AXValue::string("C"), AXValue::real(0.0), AXValue::boolValue(true),
                        true};
  struct Case {
    const char* name;
    std::vector<ScriptedMenu> menus;
  };
  // With two menus the size is below four, so only the loop runs; with eight, menus[3] is empty
  // and the loop reaches the sixth; in the first case it stops at index 0.
  const Case cases[] = {
      {"two menus", {{"Apple", {}}, {"Edit", {copy}}}},
      {"sixth of eight",
       {{"A", {}},
        {"B", {}},
        {"C", {}},
        {"D", {}},
        {"E", {}},
        {"Edit", {copy}},
        {"G", {}},
        {"H", {}}}},
      {"first", {{"Edit", {copy}}, {"B", {}}, {"C", {}}, {"D", {}}}},
  };
  for (const auto& c : cases) {
    p::sim::resetDesktop();
    p::sim::setAccessibilityTrusted(true);
    script.menus = c.menus;
    finder = p::sim::installFinder(script);
    auto result = capture();
    EXPECT_EQ(result.diag, "pressed win=1 doctype=string folder=/Users/me/Documents") << c.name;
    EXPECT_EQ(presses(), 1) << c.name;
  }
}

// maxItems counts every item examined, including those that give no path. With 1, only the https
// item is seen; with 2, /b follows; with 4 or more, all four are seen and the three file URLs
// pass.
TEST_F(Capture, MaxItemsBoundsTheItemsExamined) {
  script.copiedURLs = {"https://example.com/x", "file:///b", "file:///c%", "file:///d"};
  struct Case {
    uint32_t maxItems;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {0, {}}, {1, {}}, {2, {"/b"}}, {4, {"/b", "/c%", "/d"}}, {9, {"/b", "/c%", "/d"}}};
  for (const auto& c : cases) {
    p::sim::resetDesktop();
    p::sim::setAccessibilityTrusted(true);
    p::sim::writeGeneralPasteboard({textItem("mine")});
    finder = p::sim::installFinder(script);
    auto result = capture(c.maxItems);
    EXPECT_EQ(result.paths, c.paths) << c.maxItems;
    EXPECT_EQ(result.diag, "pressed win=1 doctype=string folder=/Users/me/Documents");
    // The copy landed, so the previous contents are back whatever was read.
    EXPECT_EQ(
        pasteboardEntries(),
        (Entries{{{"public.utf8-plain-text", "mine"}, {"org.nspasteboard.TransientType", ""}}}));
  }
}

// A file reference URL is turned into its registered path through filePathURL; the unregistered
// reference and the undecodable entry give no path and are skipped.
TEST_F(Capture, UnreadableItemsAreSkippedAndReferencesResolved) {
  p::sim::registerFileReference("6571367.2", "/Users/me/Read Me.txt");
  // An unresolvable reference, and data that is not UTF-8 text, are skipped.
  script.copiedURLs = {"file:///.file/id=6571367.2", "file:///.file/id=1.1", "file:///\xff",
                       "file:///ok"};
  finder = p::sim::installFinder(script);
  auto result = capture();
  EXPECT_EQ(result.paths, (std::vector<std::string>{"/Users/me/Read Me.txt", "/ok"}));
}

// The later write moves the change count past the one recorded after the copy, so the restore
// leaves the other writer's text in place.
TEST_F(Capture, NotRestoredWhenAnotherWriterFollowsTheCopy) {
  script.interferingText = std::vector<std::string>{"someone else"};
  p::sim::writeGeneralPasteboard({textItem("mine")});
  finder = p::sim::installFinder(script);
  auto result = capture();
  EXPECT_EQ(result.paths.size(), 2u);
  EXPECT_EQ(pasteboardEntries(), (Entries{{{"public.utf8-plain-text", "someone else"}}}));
}

// The copy deadline is 400 ms and each sleep adds 20 ms, so the loop sleeps 20 times until a
// reading equals the deadline; the restore does nothing, because no post-copy count was ever set.
TEST_F(Capture, NothingCopiedWithinTheDeadline) {
  script.copyEffect = p::sim::CopyEffect::WriteNothing;
  p::sim::writeGeneralPasteboard({textItem("mine")});
  finder = p::sim::installFinder(script);
  auto result = capture();
  EXPECT_EQ(result.diag, "pressed win=1 doctype=string folder=/Users/me/Documents");
  EXPECT_TRUE(result.paths.empty());
  EXPECT_EQ(fake.sleeps, 20);  // 20 ms steps up to 400 ms
  EXPECT_EQ(p::generalPasteboardChangeCount(), 1);
  EXPECT_EQ(pasteboardEntries(), (Entries{{{"public.utf8-plain-text", "mine"}}}));
}

TEST_F(Capture, CopyLandingLateIsWaitedFor) {
  script.copyEffect = p::sim::CopyEffect::WriteNothing;
  finder = p::sim::installFinder(script);
  // onSleep runs after t has advanced, so the 19th sleep reports 380 ms; the loop's next check
  // sees the new change count and stops before a 20th sleep.
  fake.onSleep = [](std::chrono::milliseconds elapsed) {
    if (elapsed == 380ms) {
      p::PasteboardItem item;
      item.setDataForType("file:///late", "public.file-url");
      p::sim::writeGeneralPasteboard({item});
    }
  };
  auto result = capture();
  EXPECT_EQ(fake.sleeps, 19);
  EXPECT_EQ(result.paths, (std::vector<std::string>{"/late"}));
}

TEST_F(Capture, ReadingStopsAtTheReadDeadline) {
  script.copiedURLs = {"file:///1", "file:///2", "file:///3", "file:///4", "file:///5"};
  finder = p::sim::installFinder(script);
  // If the read deadline is set at a reading r, it is r+1000; items are checked at r+300, r+600
  // and r+900, and the reading r+1200 stops the fourth item, leaving three paths.
  fake.stepPerNow = 300ms;  // the deadline is set at one reading, then each item reads once
  auto result = capture();
  EXPECT_EQ(result.paths, (std::vector<std::string>{"/1", "/2", "/3"}));
}

// The restore clears the copy and then writes nothing, because the snapshot is empty; the clearing
// is the second change.
TEST_F(Capture, EmptyPasteboardBeforeIsLeftEmpty) {
  finder = p::sim::installFinder(script);
  auto result = capture();
  EXPECT_EQ(result.paths.size(), 2u);
  EXPECT_TRUE(pasteboardEntries().empty());
  EXPECT_EQ(p::generalPasteboardChangeCount(), 2);  // the copy, then the clearing
}

// Without trust the Accessibility reads give nothing, so no window or Copy item is found; the pid
// check still passes, so win=0 is logged.
TEST_F(Capture, WithoutTrustNothingIsPressed) {
  p::sim::setAccessibilityTrusted(false);
  finder = p::sim::installFinder(script);
  auto result = capture();
  EXPECT_EQ(result.diag, "skip win=0");
  EXPECT_FALSE(result.folder);
  EXPECT_EQ(presses(), 0);
}

// The pid check comes before any token is recorded, so a terminated pid, a different bundle
// identifier or pid 0 each give a bare skip.
TEST_F(Capture, APidThatNoLongerNamesTheFinderIsNotPressed) {
  // The Finder quit and its pid went to another application with a Copy item of its own.
  finder = p::sim::installFinder(script);
  p::sim::terminateRunningApplication(kPid);
  EXPECT_EQ(capture().diag, "skip");

  script.bundleIdentifier = "com.example.editor";
  finder = p::sim::installFinder(script);
  auto result = capture();
  EXPECT_EQ(result.diag, "skip");
  EXPECT_TRUE(result.paths.empty());
  EXPECT_EQ(presses(), 0);

  EXPECT_EQ(capture(kMany, 0).diag, "skip");
}

// Out of memory part-way (here a reading of the clock throws): the callback is still called
// once, the pasteboard is put back once the copy was seen to land, and the outcome so far is the
// whole result.
TEST_F(Capture, RunningOutOfMemoryPartWayNotifiesOnceAndRestores) {
  // Reading 1 is the copy deadline taken right after the press, before any post-copy count, so the
  // Finder's copied URLs stay. Reading 3 falls inside readPaths after the count was set, so the
  // original text is put back.
  struct Case {
    const char* name;
    int throwingReading;
    Entries after;
  };
  const Case cases[] = {
      {"before the copy is seen",
       1,
       {{{"public.file-url", "file:///Users/me/Documents/a.txt"}},
        {{"public.file-url", "file:///Users/me/Documents/My%20File.pdf"}}}},
      {"while reading the items",
       3,
       {{{"public.utf8-plain-text", "mine"}, {"org.nspasteboard.TransientType", ""}}}},
  };
  for (const auto& c : cases) {
    p::sim::resetDesktop();
    p::sim::setAccessibilityTrusted(true);
    p::sim::writeGeneralPasteboard({textItem("mine")});
    finder = p::sim::installFinder(script);
    CaptureClock clock = fake.clock();
    int readings = 0;
    // The init-capture keeps the original now, so the wrapper calls it rather than itself.
    clock.now = [&, now = clock.now] {
      if (++readings == c.throwingReading) throw std::bad_alloc();
      return now();
    };
    int notifications = 0;
    auto result = capture_finder_selection(
        kPid, kMany, [&] { ++notifications; }, clock);
    EXPECT_EQ(notifications, 1) << c.name;
    // The diag is only pressed, since the press succeeded before the throw and the tokens gathered
    // so far are dropped.
    EXPECT_EQ(result.diag, "pressed") << c.name;
    EXPECT_TRUE(result.paths.empty()) << c.name;
    EXPECT_EQ(pasteboardEntries(), c.after) << c.name;
  }
}

// A late copy that the Finder cannot arrange (no thread to be had) is a failed press: the
// capture skips, tells the callback once, and leaves the pasteboard alone.
TEST_F(Capture, LateCopyWithoutAThreadSkips) {
  script.copyDelayMs = 2;
  p::sim::writeGeneralPasteboard({textItem("mine")});
  finder = p::sim::installFinder(script);
  int status = vumo::testing::runBounded([this] {
    p::setGlobalQueueThreadStarter([](std::function<void()>&) { return false; });
    auto result = capture();
    return notified == 1 && result.diag == "skip win=1 doctype=string folder=/Users/me/Documents" &&
           pasteboardEntries() == Entries{{{"public.utf8-plain-text", "mine"}}};
  });
  EXPECT_EQ(status, 0) << vumo::testing::describeExit(status);
}

// Only the exact bundle identifier counts: a case-changed or suffixed identifier of the frontmost
// application gives no pid, as does an empty desktop.
TEST_F(Capture, FrontmostFinderPid) {
  EXPECT_FALSE(frontmost_finder_pid());
  finder = p::sim::installFinder(script);
  EXPECT_EQ(frontmost_finder_pid(), kPid);
  p::sim::addRunningApplication({.processIdentifier = 7, .bundleIdentifier = "com.apple.Finder"});
  p::sim::setFrontmostApplication(7);
  EXPECT_FALSE(frontmost_finder_pid());
  p::sim::addRunningApplication({.processIdentifier = 8, .bundleIdentifier = "com.apple.finder.x"});
  p::sim::setFrontmostApplication(8);
  EXPECT_FALSE(frontmost_finder_pid());
}

TEST(Url, ParsesAsTheSystemDoes) {
  struct Case {
    const char* text;
    bool file;
    std::optional<std::string> path;
  };
  // The scheme is matched without regard to case and a localhost host is accepted; a space is
  // encoded rather than refused; multi-byte escapes decode; an invalid escape gives no path; query
  // and fragment are dropped; a non-file URL still has a path.
  const Case cases[] = {
      {"file:///Users/me/a%20b/", true, "/Users/me/a b"},
      {"FILE://localhost/tmp/x", true, "/tmp/x"},
      {"file:///a b", true, "/a b"},  // encoded rather than refused
      {"file:///%E2%82%AC", true, "/\u20ac"},
      {"file:///%FF", true, std::nullopt},
      {"file:///tmp/x?y#z", true, "/tmp/x"},
      {"https://example.com/a", false, "/a"},
  };
  for (const auto& c : cases) {
    auto url = p::Url::withString(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->isFileURL(), c.file) << c.text;
    EXPECT_EQ(url->path(), c.path) << c.text;
  }
  EXPECT_FALSE(p::Url::withString(""));
}

}  // namespace
}  // namespace vumo_file_manager_selection
