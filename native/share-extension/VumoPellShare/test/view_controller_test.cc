// The controller against a virtual-time main queue, simulated item providers and a fake
// workspace: ordering, type fallbacks, staging, the watchdog and every open outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "allocated_bytes.h"
#include "share_handoff.h"
#include "vumo/platform/share_host.h"
#include "vumo/platform/sim_control.h"
#include "vumo/platform/system.h"
#include "vumo_pell_share_view_controller.h"

namespace vumo::share {
namespace {

namespace fs = std::filesystem;
using platform::EventLoop;
using platform::SimProviderSpec;
using platform::SimRepresentation;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What opening does: the targeted open's answer (none: never answers) and when it comes.
struct OpenBehaviour {
  // Outer optional empty means openURLsWithApplication never calls its completion; engaged but
  // inner empty means it answers with no error; an inner string means it answers with a
  // ShareHostError holding that string. The default is an engaged, empty answer, so a targeted
  // open succeeds unless a case says otherwise.
  std::optional<std::optional<std::string>> targetedError = std::optional<std::string>();
  // Seconds on the loop's clock before the completion runs, passed as the delay to
  // runInBackground; with the virtual clock, 7 here lands after the controller's 5-second limit.
  double targetedDelay = 0;
  // What openURL returns for the default-handler open, which the controller reports as opened=true
  // or opened=false.
  bool defaultOpens = true;
};

// Stands in for the platform workspace: each open call is appended as a "default <url>" or
// "targeted <app> <url>" line under a mutex, and a targeted open answers only as OpenBehaviour
// directs.
class FakeWorkspace : public platform::Workspace {
 public:
  FakeWorkspace(EventLoop& loop, OpenBehaviour behaviour) : loop_(loop), behaviour_(behaviour) {}
  bool openURL(const platform::Url& url) override {
    record("default " + url.absoluteString());
    return behaviour_.defaultOpens;
  }
  void openURLsWithApplication(
      const std::vector<platform::Url>& urls, const std::string& app,
      std::function<void(std::optional<platform::ShareHostError>)> completion) override {
    // urls.at(0) throws on an empty list, so a targeted open expects at least one URL; only the
    // first is recorded.
    record("targeted " + app + " " + urls.at(0).absoluteString());
    // With no answer configured, nothing is scheduled and the completion is dropped, which leaves
    // the controller to its own time limit.
    if (!behaviour_.targetedError) return;
    std::optional<platform::ShareHostError> error;
    if (*behaviour_.targetedError) error = platform::ShareHostError{**behaviour_.targetedError};
    // The completion and error are captured by value so the callback can run later on the loop,
    // after this call has returned.
    loop_.runInBackground([completion, error] { completion(error); }, behaviour_.targetedDelay);
  }
  std::vector<std::string> opens() {
    std::lock_guard lock(mutex_);
    return opens_;
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    opens_.push_back(std::move(line));
  }
  EventLoop& loop_;
  OpenBehaviour behaviour_;
  std::mutex mutex_;
  std::vector<std::string> opens_;
};

// Builds a representation that has only a type identifier, with no content, so a provider offering
// it has nothing to load.
SimRepresentation rep(std::string type) {
  SimRepresentation r;
  r.type = std::move(type);
  return r;
}
// A plain-text representation; delay lets a test choose when its load finishes and so set the
// order in which completions arrive.
SimRepresentation text(std::string value, double delay = 0) {
  auto r = rep("public.utf8-plain-text");
  r.text = std::move(value);
  r.delay = delay;
  return r;
}
SimRepresentation link(std::string value) {
  auto r = rep("public.url");
  r.url = std::move(value);
  return r;
}
// A file-URL representation naming a path on disk; the controller copies from that path when
// staging.
SimRepresentation fileURL(std::string path) {
  auto r = rep("public.file-url");
  r.file = std::move(path);
  return r;
}

// Reads the whole file in binary mode so staged bytes compare exactly with the source bytes.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets a fresh directory tree: sources under src, the controller's temporary directory
// under tmp, and a bundle path placed inside Vumo.app/Contents/PlugIns, so by default the
// controller finds a host app at root_/Vumo.app.
class ShareControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "vumo-share-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern holds the created directory's name once it
    // returns non-null.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    tmp_ = root_ / "tmp";
    fs::create_directories(tmp_);
    fs::create_directories(root_ / "src");
    bundle_ = (root_ / "Vumo.app/Contents/PlugIns/VumoPellShare.appex").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes content to a file under src, creating any parent folders, and returns its full path for
  // use in a file URL.
  std::string source(const std::string& relative, const std::string& content) {
    fs::path p = root_ / "src" / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  std::shared_ptr<platform::ItemProvider> provider(std::vector<SimRepresentation> reps,
                                                   std::optional<std::string> name = {}) {
    SimProviderSpec spec;
    spec.suggestedName = std::move(name);
    spec.representations = std::move(reps);
    // Simulated providers run their delays on loop_ and keep any files they produce under
    // root_/scratch.
    return platform::makeSimItemProvider(std::move(spec), loop_, (root_ / "scratch").string());
  }

  // workspace_ is read here, so shareRaw creates the workspace before calling this; where no
  // request is run, the workspace pointer is null.
  ShareSurroundings surroundings() {
    ShareSurroundings s;
    s.mainQueue = &loop_;
    s.workspace = workspace_.get();
    // The trailing slash is kept because the controller is given a directory prefix rather than a
    // bare path.
    s.temporaryDirectory = [this] { return tmp_.string() + "/"; };
    s.mainBundlePath = [this] { return bundle_; };
    // The lambda reads requestID_ at call time, so a test can change the ID before sharing.
    s.makeRequestID = [this] { return requestID_; };
    s.systemLog = [this](std::string_view line) {
      std::lock_guard lock(logMutex_);
      log_.emplace_back(line);
    };
    return s;
  }

  // Runs one request to the end of all its work on the virtual clock.
  void share(std::vector<platform::ExtensionItem> items, OpenBehaviour open = {}) {
    shareRaw(std::optional<std::vector<platform::ExtensionItem>>(std::move(items)), open);
  }
  // A new workspace and controller are made on every call, so a test looping over cases never
  // carries open records or controller state from one case to the next.
  void shareRaw(std::optional<std::vector<platform::ExtensionItem>> items, OpenBehaviour open) {
    workspace_ = std::make_unique<FakeWorkspace>(loop_, open);
    controller_ = VumoPellShareViewController::create(surroundings());
    auto mainThread = std::this_thread::get_id();
    double start = loop_.now();
    // The completion records virtual seconds since start and whether it ran on the thread that
    // called shareRaw; when releaseController_ is set it also drops the fixture's controller
    // reference at that moment.
    context_ = std::make_shared<platform::ExtensionContext>(std::move(items), [=, this] {
      if (releaseController_) controller_.reset();
      completedAt_ = loop_.now() - start;
      completedOnMain_ = std::this_thread::get_id() == mainThread;
    });
    // beginRequest is posted to the loop rather than called directly, so it runs on the main
    // queue; the lambda holds its own shared_ptr copies of the controller and context.
    loop_.async(
        [controller = controller_, context = context_] { controller->beginRequest(context); });
    // run returns only when the loop has no work left, including loads that finish after the
    // request has completed.
    loop_.run();
  }
  // Puts every provider in a single extension item, so attachment indexes match the order of the
  // providers vector.
  void shareProviders(std::vector<std::shared_ptr<platform::ItemProvider>> providers,
                      OpenBehaviour open = {}) {
    share({platform::ExtensionItem{std::move(providers)}}, open);
  }

  std::vector<std::string> log() {
    std::lock_guard lock(logMutex_);
    return log_;
  }
  // Hard-coded to the default ID REQ; a test that changes requestID_ must build its own path.
  fs::path staging() const { return tmp_ / "vumo-share" / "REQ"; }
  nlohmann::json manifest() const {
    return nlohmann::json::parse(readAll(staging() / "manifest.json"));
  }
  // The last log line of a request that reaches opening: items counts what went into the manifest,
  // not the attachments offered.
  std::string openLine(size_t items, const std::string& outcome) const {
    return "VumoPellShare: id=REQ items=" + std::to_string(items) +
           " open vumo-pell://share/REQ -> " + outcome;
  }

  // Virtual time lets 25- and 40-second delays pass without waiting, and makes completedAt_ an
  // exact number of seconds.
  EventLoop loop_{EventLoop::Clock::kVirtual};
  fs::path root_, tmp_;
  std::string bundle_;
  std::unique_ptr<FakeWorkspace> workspace_;
  std::shared_ptr<VumoPellShareViewController> controller_;
  std::shared_ptr<platform::ExtensionContext> context_;
  bool releaseController_ = false;
  std::string requestID_ = "REQ";
  // -1 until the completion runs, so a request that never completes shows up as a mismatch.
  double completedAt_ = -1;
  bool completedOnMain_ = false;
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

// No request is run, so the workspace is null; only the view's fixed text and sizes are checked.
TEST_F(ShareControllerTest, ViewIsTheSmallSendingPanel) {
  auto controller = VumoPellShareViewController::create(surroundings());
  controller->loadView();
  ASSERT_TRUE(controller->view());
  EXPECT_EQ(controller->view()->label.text, "Sending to Vumo…");
  EXPECT_EQ(controller->view()->width, 280);
  EXPECT_EQ(controller->view()->preferredHeight, 64);
}

TEST_F(ShareControllerTest, NoAttachmentsStillWritesTheManifestAndOpensTheLink) {
  // A bundle path with no enclosing .app gives no host app, so the link goes straight to the
  // default handler.
  bundle_ = (root_ / "bin").string();  // not inside an application
  share({platform::ExtensionItem{}});
  EXPECT_THAT(log(), ElementsAre("VumoPellShare: id=REQ attachments=0",
                                 openLine(0, "fallback(no host app) opened=true")));
  // An empty attachment list still yields a complete manifest, written in this exact layout with
  // version 1.
  EXPECT_EQ(readAll(staging() / "manifest.json"),
            "{\n  \"id\" : \"REQ\",\n  \"items\" : [\n\n  ],\n  \"version\" : 1\n}");
  EXPECT_THAT(workspace_->opens(), ElementsAre("default vumo-pell://share/REQ"));
  EXPECT_EQ(context_->completionCount(), 1);
  EXPECT_TRUE(completedOnMain_);
  // No file attachment was staged, so the files folder is never created.
  EXPECT_FALSE(fs::exists(staging() / "files"));
}

TEST_F(ShareControllerTest, UnreadableInputItemsCountAsNone) {
  // A context with no input items at all is logged as zero attachments and still gets an empty
  // manifest.
  shareRaw(std::nullopt, {});
  EXPECT_EQ(log().front(), "VumoPellShare: id=REQ attachments=0");
  EXPECT_EQ(manifest()["items"].size(), 0u);
}

TEST_F(ShareControllerTest, ItemsFollowAttachmentOrderNotCompletionOrder) {
  // Completions arrive 2, 0, 1; attachments of several extension items form one list.
  share({platform::ExtensionItem{{{provider({text("zero", 2)}), provider({text("one", 3)})}}},
         platform::ExtensionItem{}, platform::ExtensionItem{{{provider({text("two", 1)})}}}});
  auto items = manifest()["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["text"], "zero");
  EXPECT_EQ(items[1]["text"], "one");
  EXPECT_EQ(items[2]["text"], "two");
  EXPECT_EQ(items[0], nlohmann::json({{"kind", "text"}, {"text", "zero"}}));
  EXPECT_THAT(log(),
              ElementsAre("VumoPellShare: id=REQ attachments=3", openLine(3, "targeted Vumo.app")));
  EXPECT_THAT(workspace_->opens(),
              ElementsAre("targeted " + (root_ / "Vumo.app").string() + " vumo-pell://share/REQ"));
  // 3 is the latest delay, so the request completes as soon as the last attachment arrives.
  EXPECT_EQ(completedAt_, 3);  // the 5-second limit that fires later changes nothing
  EXPECT_EQ(context_->completionCount(), 1);
}

// Staging happens in attachment order because of the delays, so the repeated name a.txt becomes
// a.txt, then a 2.txt, then a 3.txt.
TEST_F(ShareControllerTest, FilesAreCopiedUnderUniqueNamesAndWinOverText) {
  auto a1 = source("one/a.txt", "first");
  auto a2 = source("two/a.txt", "second");
  auto a3 = source("three/a.txt", "third");
  // Spaced in time so that they stage in attachment order.
  auto second = fileURL(a2);
  second.delay = 1;
  auto withText = fileURL(a3);
  withText.delay = 2;
  // The second provider offers a file and a link, and the third a file and text; in both the file
  // is what gets staged.
  shareProviders({provider({fileURL(a1)}), provider({second, link("https://x.test/")}),
                  provider({withText, text("ignored")}), provider({link("https://example.com/p")}),
                  provider({text("hello")})});
  auto items = manifest()["items"];
  ASSERT_EQ(items.size(), 5u);
  fs::path files = staging() / "files";
  EXPECT_EQ(
      items[0],
      nlohmann::json({{"kind", "file"}, {"name", "a.txt"}, {"path", (files / "a.txt").string()}}));
  EXPECT_EQ(items[1]["name"], "a 2.txt");
  EXPECT_EQ(items[2]["name"], "a 3.txt");
  EXPECT_EQ(items[3], nlohmann::json({{"kind", "url"}, {"url", "https://example.com/p"}}));
  EXPECT_EQ(items[4], nlohmann::json({{"kind", "text"}, {"text", "hello"}}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(readAll(items[i]["path"].get<std::string>()),
              readAll(std::vector<std::string>{a1, a2, a3}[i]));
  }
  // Exactly three entries means the url and text items put nothing in the files folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(files), fs::directory_iterator()), 3);
}

// Symlinks are followed into copies where they stay within what is shared, and dropped where they
// would lead outside it.
TEST_F(ShareControllerTest, StagedItemsNeverLeadOutOfTheStagingDirectory) {
  auto secret = source("secret.txt", "SECRET");
  auto real = source("real.txt", "REAL");
  fs::create_symlink(real, root_ / "src/link.txt");
  fs::create_symlink(root_ / "src/gone.txt", root_ / "src/dangling.txt");
  source("folder/inner.txt", "INNER");
  fs::create_symlink("inner.txt", root_ / "src/folder/near");          // stays inside
  fs::create_symlink(secret, root_ / "src/folder/absolute");           // leads out
  // Inside src this link reaches src/secret.txt, but once the folder is copied, the same relative
  // path would point above the staged folder.
  fs::create_symlink("../secret.txt", root_ / "src/folder/relative");  // leads out once staged
  fs::create_symlink("../../../../..", root_ / "src/folder/up");       // a folder outside
  shareProviders({provider({fileURL((root_ / "src/link.txt").string())}),
                  provider({fileURL((root_ / "src/folder").string())}),
                  provider({fileURL((root_ / "src/dangling.txt").string())})});
  auto items = manifest()["items"];
  // The dangling link fails to copy, so only the file and the folder reach the manifest.
  ASSERT_EQ(items.size(), 2u);
  fs::path link = items[0]["path"].get<std::string>();
  EXPECT_EQ(items[0]["name"], "link.txt");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(readAll(link), "REAL");
  fs::path folder = items[1]["path"].get<std::string>();
  std::set<std::string> entries;
  for (const auto& entry : fs::directory_iterator(folder)) {
    entries.insert(entry.path().filename().string());
  }
  // Only the real file and the link that stays inside the folder are copied; absolute, relative
  // and up are left out.
  EXPECT_EQ(entries, (std::set<std::string>{"inner.txt", "near"}));
  EXPECT_EQ(readAll(folder / "near"), "INNER");
  EXPECT_THAT(log(), ::testing::Contains(
                         StartsWith("VumoPellShare: attachment 2：复制 dangling.txt 失败：")));
  EXPECT_FALSE(fs::exists(staging() / "files/dangling.txt") ||
               fs::is_symlink(staging() / "files/dangling.txt"));
}

// All 24 loads complete at time 0, so their copies are staged concurrently while claiming the same
// name.
TEST_F(ShareControllerTest, EqualNamesStagedConcurrentlyNeverCollide) {
  std::vector<std::shared_ptr<platform::ItemProvider>> providers;
  for (int i = 0; i < 24; ++i) {
    providers.push_back(provider({fileURL(source(std::to_string(i) + "/same.txt", "x"))}));
  }
  shareProviders(std::move(providers));
  std::set<std::string> names;
  auto staged = manifest();
  for (const auto& item : staged["items"]) names.insert(item["name"].get<std::string>());
  EXPECT_EQ(names.size(), 24u);
  // Every name is distinct, and the set holds both the plain name and the numbered name same
  // 24.txt.
  EXPECT_TRUE(names.count("same.txt") && names.count("same 24.txt"));
}

TEST_F(ShareControllerTest, FailedLoadsAreLoggedAndSkipped) {
  // A file-url representation whose value is an https link cannot be copied; the controller tries
  // the next type and, as the expected items show, stages it as a url.
  auto nonFile = rep("public.file-url");
  nonFile.url = "https://not-a-file.test/doc";
  auto badText = text("");
  // Clearing the text and setting an error makes the text load report failure.
  badText.text.reset();
  badText.error = "文本不可用";
  auto badFile = fileURL((root_ / "src/missing.txt").string());
  // Each attachment shows a different failure: a non-file file URL, a text error, an empty link, a
  // type with no content, a missing file, and finally one good text.
  shareProviders({provider({nonFile}), provider({badText}), provider({link("")}),
                  provider({rep("public.folder")}), provider({badFile}), provider({text("ok")})});
  auto lines = log();
  EXPECT_THAT(lines,
              ::testing::IsSupersetOf({
                  "VumoPellShare: attachment 0：file-url 读取失败（非文件 URL），尝试下一类型",
                  "VumoPellShare: attachment 1：text 读取失败（文本不可用），尝试下一类型",
                  "VumoPellShare: attachment 1：所有类型均失败，跳过",
                  "VumoPellShare: attachment 2：url 读取失败（unknown），跳过",
                  "VumoPellShare: attachment 3：所有类型均失败，跳过",
              }));
  EXPECT_THAT(lines,
              ::testing::Contains(StartsWith("VumoPellShare: attachment 4：复制 missing.txt "
                                             "失败：The file “missing.txt” couldn’t be opened")));
  // A non-file "file URL" is still a link; a file whose copy failed ends its attachment.
  auto items = manifest()["items"];
  // Only the https link and "ok" survive; the failed copy ends attachment 4 without trying another
  // type.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], nlohmann::json({{"kind", "url"}, {"url", "https://not-a-file.test/doc"}}));
  EXPECT_EQ(items[1]["text"], "ok");
  EXPECT_EQ(lines.back(), openLine(2, "targeted Vumo.app"));
}

// The third attachment, at index 2, gets numbered names such as attachment-3 when no usable
// suggested name exists.
TEST_F(ShareControllerTest, DataTypesAreStagedUnderSuggestedOrNumberedNames) {
  struct Case {
    std::optional<std::string> suggested;
    std::vector<SimRepresentation> reps;
    std::string expectedName;
    std::string expectedContent;
  };
  auto png = rep("public.png");
  png.data = "PNG";
  auto pngNoFile = png;
  // The file load fails but the data load succeeds, so the bytes are written out under a numbered
  // name.
  pngNoFile.fileError = "no file";  // falls back to the data representation
  auto data = rep("public.data");
  data.data = "RAW";
  auto brokenPdf = rep("com.adobe.pdf");
  brokenPdf.error = "gone";
  auto jpeg = rep("public.jpeg");
  jpeg.file = source("photo-source.jpg", "JPEG");
  // Each row: suggested name, representations, then the expected name and content; an empty
  // expected name means the item should be text.
  std::vector<Case> cases = {
      {std::nullopt, {png}, "attachment-3.png", "PNG"},
      {std::nullopt, {data}, "attachment-3", "RAW"},
      {"", {pngNoFile}, "attachment-3.png", "PNG"},
      {"dir/Holiday", {brokenPdf, jpeg}, "Holiday.jpeg", "JPEG"},
      {"report.pdf", {text("words"), png}, "", ""},  // text wins over the data type
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expectedName);
    // Clearing tmp_ and the log gives each case its own manifest and log lines.
    fs::remove_all(tmp_);
    log_.clear();
    shareProviders({provider({text("a")}), provider({text("b")}), provider(c.reps, c.suggested)});
    auto item = manifest()["items"][2];
    if (c.expectedName.empty()) {
      EXPECT_EQ(item["kind"], "text");
      continue;
    }
    EXPECT_EQ(item["name"], c.expectedName);
    EXPECT_EQ(readAll(item["path"].get<std::string>()), c.expectedContent);
  }
}

// An attachment whose every data type fails is walked to its end one type at a time, the list
// read in place: what the walk allocates grows with the number of types, not with its square.
TEST_F(ShareControllerTest, FallbackOverManyFailingTypesGrowsWithTheirNumber) {
  auto broken = rep("public.png");
  broken.error = "gone";
  // Measures the bytes allocated over one whole request with `types` failing representations, and
  // checks that the attachment is skipped with a single log line.
  auto bytesFor = [&](size_t types) {
    fs::remove_all(tmp_);
    log_.clear();
    auto failing = provider(std::vector<SimRepresentation>(types, broken));
    const size_t before = testing::allocatedBytes();
    shareProviders({failing});
    const size_t used = testing::allocatedBytes() - before;
    EXPECT_THAT(log(), ElementsAre("VumoPellShare: id=REQ attachments=1",
                                   "VumoPellShare: attachment 0：所有类型均失败，跳过",
                                   openLine(0, "targeted Vumo.app")));
    return used;
  };
  const size_t few = bytesFor(500);
  // Eight times the types should cost about eight times the bytes if growth is linear and 64 times
  // if quadratic; the bound of 16 leaves room between the two.
  const size_t many = bytesFor(4000);  // eight times as many: 64 times the bytes if quadratic
  EXPECT_LT(many, 16 * few) << few << " bytes for 500 types, " << many << " for 4000";
}

// "never" never answers, so the watchdog completes the request with the one finished item; the png
// arriving at 40 is still written to disk but is not in the manifest.
TEST_F(ShareControllerTest, WatchdogFinishesWithWhatArrivedAndLateFilesStayStaged) {
  auto late = rep("public.png");
  late.data = "LATE";
  late.delay = 40;
  auto never = text("never");
  never.never = true;
  shareProviders({provider({text("first")}), provider({never}), provider({late}, "late.png")});
  auto lines = log();
  EXPECT_THAT(lines, ElementsAre("VumoPellShare: id=REQ attachments=3",
                                 "VumoPellShare: id=REQ attachment 回调丢失，25.0s "
                                 "看门狗按已完成 1/3 条收尾",
                                 openLine(1, "targeted Vumo.app")));
  // Completion comes at the 25-second watchdog, well before the late load at 40.
  EXPECT_EQ(completedAt_, 25);
  EXPECT_EQ(manifest()["items"].size(), 1u);
  EXPECT_EQ(readAll(staging() / "files/late.png"), "LATE");
  EXPECT_EQ(context_->completionCount(), 1);
}

// The controller is released at the 25-second completion, so the load that finishes at 40 finds no
// controller and nothing is written for it.
TEST_F(ShareControllerTest, LoadsThatOutliveTheControllerStageNothing) {
  auto late = rep("public.png");
  late.data = "LATE";
  late.delay = 40;
  releaseController_ = true;  // the host lets go once the request is done
  shareProviders({provider({text("first")}), provider({late}, "late.png")});
  EXPECT_EQ(manifest()["items"].size(), 1u);
  EXPECT_FALSE(fs::exists(staging() / "files/late.png"));
}

// Each case sets whether a host app is found and how the workspace answers, then checks the
// outcome text, the completion time, and the opens recorded.
TEST_F(ShareControllerTest, OpenOutcomes) {
  struct Case {
    std::string name;
    bool insideApp;
    OpenBehaviour open;
    std::string outcome;
    double completedAt;
    std::vector<std::string> opens;
  };
  std::string app = (root_ / "Vumo.app").string();
  std::string targeted = "targeted " + app + " vumo-pell://share/REQ";
  std::string fallback = "default vumo-pell://share/REQ";
  std::vector<Case> cases = {
      {"answered", true, {std::optional<std::string>(), 1}, "targeted Vumo.app", 1, {targeted}},
      {"silent", true, {std::nullopt}, "timeout(targeted Vumo.app pending)", 5, {targeted}},
      {"refused",
       true,
       {std::optional<std::string>("no app"), 0, false},
       "fallback(targeted failed: no app) opened=false",
       0,
       {targeted, fallback}},
      // A refusal after the limit still opens through the default handler, silently.
      {"late refusal",
       true,
       {std::optional<std::string>("late"), 7},
       "timeout(targeted Vumo.app pending)",
       5,
       {targeted, fallback}},
      {"no host",
       false,
       {std::optional<std::string>(), 0, false},
       "fallback(no host app) opened=false",
       0,
       {fallback}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_);
    log_.clear();
    bundle_ = c.insideApp ? app + "/Contents/PlugIns/VumoPellShare.appex" : root_.string();
    // Zero extension items, so only the open path is exercised.
    share({}, c.open);
    EXPECT_THAT(log(), ElementsAre("VumoPellShare: id=REQ attachments=0", openLine(0, c.outcome)));
    EXPECT_EQ(completedAt_, c.completedAt);
    EXPECT_TRUE(completedOnMain_);
    EXPECT_EQ(context_->completionCount(), 1);
    EXPECT_EQ(workspace_->opens(), c.opens);
  }
}

// A regular file where tmp_ should be makes creating the staging directory fail; the request logs
// one line, opens nothing, and still completes once.
TEST_F(ShareControllerTest, StagingDirectoryFailureEndsTheRequestAtOnce) {
  fs::remove_all(tmp_);
  std::ofstream(tmp_) << "a file where the temporary directory should be";
  shareProviders({provider({text("lost")})});
  auto lines = log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("VumoPellShare: id=REQ 无法创建暂存目录：The operation"));
  EXPECT_EQ(context_->completionCount(), 1);
  EXPECT_TRUE(workspace_->opens().empty());
}

// A staging area already at tmp/vumo-share is used only if it is a real directory owned by the
// user and not writable by others; accepted areas are left with mode 0700.
TEST_F(ShareControllerTest, TheStagingAreaIsTheUsersOwnAndClosedToOthers) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    bool accepted;
  };
  const fs::path area = tmp_ / "vumo-share";
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  auto folder = [](mode_t mode) {
    return [mode](const fs::path& p) {
      fs::create_directory(p);
      ::chmod(p.c_str(), mode);
    };
  };
  // A folder left at 0755 is accepted and, by the check below, tightened to 0700; at 0777 it is
  // refused.
  std::vector<Case> cases = {
      {"made here", [](const fs::path&) {}, true},
      {"ours, left readable by others", folder(0755), true},
      {"a planted link", [&](const fs::path& p) { fs::create_directory_symlink(elsewhere, p); },
       false},
      {"writable by others", folder(0777), false},
      {"not a folder", [](const fs::path& p) { std::ofstream(p) << "x"; }, false},
  };
  // Giving a file to another user needs root, so this case runs only as root.
  if (::geteuid() == 0) {
    cases.push_back({"another user's",
                     [](const fs::path& p) {
                       fs::create_directory(p);
                       ::chmod(p.c_str(), 0700);
                       ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                     },
                     false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    log_.clear();
    c.plant(area);
    shareProviders({provider({text("t")})});
    if (c.accepted) {
      EXPECT_EQ(manifest()["items"].size(), 1u);
      struct stat st {};
      ASSERT_EQ(::lstat(area.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    } else {
      EXPECT_THAT(log(), ElementsAre(StartsWith("VumoPellShare: id=REQ 无法创建暂存目录：")));
      EXPECT_EQ(context_->completionCount(), 1);
      EXPECT_TRUE(workspace_->opens().empty());
    }
    // Nothing may be written through the planted link, so elsewhere stays empty in every case.
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

// A pipe inside a shared folder is skipped without failing the folder; a pipe shared on its own is
// logged by name and not staged.
TEST_F(ShareControllerTest, SharedFoldersLeaveOutPipesAndAPipeAloneIsRefusedByName) {
  source("folder/a.txt", "A");
  ASSERT_EQ(::mkfifo((root_ / "src/folder/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((root_ / "src/alone").c_str(), 0644), 0);
  shareProviders({provider({fileURL((root_ / "src/folder").string())}),
                  provider({fileURL((root_ / "src/alone").string())})});
  auto items = manifest()["items"];
  ASSERT_EQ(items.size(), 1u);
  fs::path folder = items[0]["path"].get<std::string>();
  EXPECT_EQ(readAll(folder / "a.txt"), "A");
  // The folder holds only a.txt, so the pipe was not copied.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  EXPECT_THAT(log(), ::testing::Contains("VumoPellShare: attachment 1：复制 alone 失败：The file "
                                         "“alone” couldn’t be opened."));
}

// A NUL in a suggested name or file URL acts as a path separator, so only what follows it is kept
// as the name.
TEST_F(ShareControllerTest, NulBytesInNamesSeparateLikeSlashes) {
  using namespace std::string_literals;
  source("x/.png", "FROM URL");
  auto png = rep("public.png");
  png.data = "PNG";
  auto later = png;
  later.delay = 1;
  // Two suggested names and a file URL holding "%00"; before, their names met at "x" for ever.
  shareProviders({provider({png}, "x\0.png"s), provider({later}, "x\0.png"s),
                  provider({fileURL((root_ / "src").string() + "/x\0.png"s)})});
  auto items = manifest()["items"];
  ASSERT_EQ(items.size(), 3u);
  const fs::path files = staging() / "files";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {".png.png", "PNG"}, {".png 2.png", "PNG"}, {".png", "FROM URL"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(items[i]["name"], expected[i].first);
    EXPECT_EQ(items[i]["path"], (files / expected[i].first).string());
    EXPECT_EQ(readAll(files / expected[i].first), expected[i].second);
  }
}

TEST_F(ShareControllerTest, ManifestWriteFailureStillOpensTheLink) {
  // A directory occupies the manifest's path, so the write fails; the failure is logged and the
  // link is opened anyway.
  fs::create_directories(staging() / "manifest.json" / "occupied");
  shareProviders({provider({text("kept")})});
  auto lines = log();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[1], StartsWith("VumoPellShare: id=REQ 写 manifest 失败："));
  EXPECT_EQ(lines[2], openLine(1, "targeted Vumo.app"));
  EXPECT_EQ(context_->completionCount(), 1);
}

TEST_F(ShareControllerTest, AnInvalidDeepLinkCompletesWithoutOpening) {
  // Systems before macOS 14 refuse a link with a blank instead of encoding it.
  platform::sim::setOperatingSystemVersion({13, 6, 0});
  requestID_ = "not a link";
  share({});
  // The desktop simulation is reset before any assertion, so the older version does not carry into
  // later tests.
  platform::sim::resetDesktop();
  EXPECT_THAT(log(),
              ElementsAre("VumoPellShare: id=not a link attachments=0",
                          "VumoPellShare: id=not a link 深链非法：vumo-pell://share/not a link"));
  EXPECT_EQ(context_->completionCount(), 1);
  EXPECT_TRUE(workspace_->opens().empty());
  // Staging and the manifest happen before the link is built, so they remain under the request's
  // own folder even though nothing opens.
  EXPECT_TRUE(fs::exists(tmp_ / "vumo-share/not a link/manifest.json"));
}

}  // namespace
}  // namespace vumo::share
