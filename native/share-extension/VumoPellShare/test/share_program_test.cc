// The built VumoPellShare program end to end, in its simulated surroundings: shared items
// from a file, a temporary directory of the test's own, a containing application, and a
// record of what was opened.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "../../../testing/deep_tree.h"
#include "../../../testing/injected_failure.h"
#include "../../../testing/ordinary_user.h"
#include "vumo/platform/file_manager.h"
#include "vumo/platform/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A path as the manifest writes it, forward slashes escaped.
std::string escaped(const fs::path& path) {
  std::string out;
  for (char c : path.string()) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

struct ProgramRun {
  int exitCode = -1;
  std::vector<std::string> log;
  std::string requestID;
  long peakKilobytes = 0;  // the program's peak resident memory
};

class ShareProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = VUMO_PELL_SHARE_PROGRAM;
    ASSERT_TRUE(fs::exists(program_));
    std::string pattern = ::testing::TempDir() + "vumo-share-program-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "Vumo.app/Contents/PlugIns/VumoPellShare.appex");
  }
  // Trees deeper than a path reaches, and folders closed to their owner, go too.
  void TearDown() override { vumo::platform::removeItem(root_.string()); }

  std::string file(const std::string& relative, const std::string& content) {
    fs::path p = root_ / "shared" / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  ProgramRun run(const nlohmann::json& items, std::map<std::string, std::string> env) {
    return runWithItemsText(items.dump(), std::move(env));
  }
  ProgramRun runWithItemsText(const std::string& items, std::map<std::string, std::string> env) {
    std::ofstream(root_ / "items.json") << items;
    env.emplace("VUMO_SIM_SHARE_ITEMS", (root_ / "items.json").string());
    env.emplace("VUMO_SIM_TMPDIR", (root_ / "tmp").string());
    env.emplace("VUMO_SIM_OPEN_LOG", (root_ / "opened.log").string());
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = program_.string();
    std::vector<std::string> args = {exe};
    args.insert(args.begin(), prefix_.begin(), prefix_.end());
    if (addressLimitBytes_ != 0) {
      args.insert(args.begin(),
                  {"/usr/bin/prlimit", "--as=" + std::to_string(addressLimitBytes_), "--"});
    }
    if (asOrdinaryUser_) {
      vumo::testing::handToOrdinaryUser(root_.string(), foreign_);
      const std::vector<std::string> drop = vumo::testing::ordinaryUserPrefix();
      args.insert(args.begin(), drop.begin(), drop.end());
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipeFds[2];
    EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // A program that does not end by itself is ended, long after any run would have.
    std::mutex limitLock;
    std::condition_variable limitWake;
    bool ended = false;
    std::thread limit([&] {
      std::unique_lock lock(limitLock);
      if (!limitWake.wait_for(lock, std::chrono::seconds(180), [&] { return ended; }) &&
          spawned == 0) {
        ::kill(pid, SIGKILL);
      }
    });
    ProgramRun result;
    std::string err;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) err.append(buffer, n);
    ::close(pipeFds[0]);
    EXPECT_EQ(spawned, 0);
    int status = 0;
    struct rusage usage {};
    if (spawned == 0 && ::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) {
      result.exitCode = WEXITSTATUS(status);
      result.peakKilobytes = usage.ru_maxrss;
    }
    {
      std::lock_guard lock(limitLock);
      ended = true;
    }
    limitWake.notify_all();
    limit.join();
    result.log = lines(err);
    std::smatch m;
    if (!result.log.empty() &&
        std::regex_match(result.log[0], m,
                         std::regex("VumoPellShare: id=([0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB]"
                                    "[0-9A-F]{3}-[0-9A-F]{12}) attachments=[0-9]+"))) {
      result.requestID = m[1];
    }
    return result;
  }

  fs::path staging(const ProgramRun& r) const { return root_ / "tmp" / "vumo-share" / r.requestID; }

  fs::path program_, root_;
  size_t addressLimitBytes_ = 0;     // the program's address-space limit; 0: none of its own
  std::vector<std::string> prefix_;  // words before the program's own
  // The program runs as an ordinary account, which owns the test's files but for `foreign_`.
  bool asOrdinaryUser_ = false;
  std::set<std::string> foreign_;
};

TEST_F(ShareProgramTest, StagesEverythingAndOpensTheContainingApplication) {
  std::string a1 = file("one/a.txt", "first");
  std::string a2 = file("two/a.txt", "second");
  nlohmann::json items = nlohmann::json::array({
      {{"attachments",
        {{{"representations", {{{"type", "public.file-url"}, {"file", a1}}}}},
         {{"representations",
           {{{"type", "public.file-url"}, {"file", a2}, {"delay", 1}},
            {{"type", "public.utf8-plain-text"}, {"text", "ignored"}}}}}}}},
      {{"attachments",
        {{{"representations", {{{"type", "public.utf8-plain-text"}, {"text", "你好 / hi"}}}}},
         {{"representations", {{{"type", "public.url"}, {"url", "https://vumo.test/a/b"}}}}},
         {{"representations", {{{"type", "public.png"}, {"data", "PNG"}}}}},
         {{"representations", {{{"type", "public.folder"}}}}}}}},
  });
  ProgramRun r = run(items, {{"VUMO_SIM_BUNDLE",
                              (root_ / "Vumo.app/Contents/PlugIns/VumoPellShare.appex").string()}});
  ASSERT_EQ(r.exitCode, 0);
  ASSERT_FALSE(r.requestID.empty()) << ::testing::PrintToString(r.log);
  std::string id = r.requestID;
  std::string link = "vumo-pell://share/" + id;
  EXPECT_THAT(r.log, ElementsAre("VumoPellShare: id=" + id + " attachments=6",
                                 "VumoPellShare: attachment 5：所有类型均失败，跳过",
                                 "VumoPellShare: id=" + id + " items=5 open " + link +
                                     " -> targeted Vumo.app"));

  fs::path files = staging(r) / "files";
  std::string manifest = readAll(staging(r) / "manifest.json");
  EXPECT_EQ(manifest,
            "{\n"
            "  \"id\" : \"" +
                id +
                "\",\n"
                "  \"items\" : [\n"
                "    {\n"
                "      \"kind\" : \"file\",\n"
                "      \"name\" : \"a.txt\",\n"
                "      \"path\" : \"" +
                escaped(files / "a.txt") +
                "\"\n"
                "    },\n"
                "    {\n"
                "      \"kind\" : \"file\",\n"
                "      \"name\" : \"a 2.txt\",\n"
                "      \"path\" : \"" +
                escaped(files / "a 2.txt") +
                "\"\n"
                "    },\n"
                "    {\n"
                "      \"kind\" : \"text\",\n"
                "      \"text\" : \"你好 \\/ hi\"\n"
                "    },\n"
                "    {\n"
                "      \"kind\" : \"url\",\n"
                "      \"url\" : \"https:\\/\\/vumo.test\\/a\\/b\"\n"
                "    },\n"
                "    {\n"
                "      \"kind\" : \"file\",\n"
                "      \"name\" : \"attachment-5.png\",\n"
                "      \"path\" : \"" +
                escaped(files / "attachment-5.png") +
                "\"\n"
                "    }\n"
                "  ],\n"
                "  \"version\" : 1\n"
                "}");
  EXPECT_EQ(readAll(files / "a.txt"), "first");
  EXPECT_EQ(readAll(files / "a 2.txt"), "second");
  EXPECT_EQ(readAll(files / "attachment-5.png"), "PNG");
  EXPECT_THAT(lines(readAll(root_ / "opened.log")),
              ElementsAre("targeted " + (root_ / "Vumo.app").string() + " " + link));
  // The host's temporary copies are gone; only the staging area remains.
  std::vector<std::string> leftovers;
  for (const auto& e : fs::directory_iterator(root_ / "tmp")) {
    leftovers.push_back(e.path().filename().string());
  }
  EXPECT_THAT(leftovers, UnorderedElementsAre("vumo-share", ".vumo-sim-item-provider"));
  EXPECT_TRUE(fs::is_empty(root_ / "tmp/.vumo-sim-item-provider"));
}

// Requests far larger than a share usually is, in an address space too small for a thread per
// load: loads that all come due at once, files of distinct names, and files that all bear one
// name. Each is staged whole, under names of its own, and the program ends well.
TEST_F(ShareProgramTest, LargeRequestsCompleteInALimitedAddressSpace) {
  constexpr int kCount = 600;
  addressLimitBytes_ = size_t{4} << 30;
  std::vector<std::string> distinct, same;
  for (int i = 0; i < kCount; ++i) {
    distinct.push_back(file("d" + std::to_string(i) + "/file-" + std::to_string(i) + ".txt", "x"));
    same.push_back(file("s" + std::to_string(i) + "/a.txt", "x"));
  }
  auto fileURL = [](const std::string& path) {
    return nlohmann::json{{"representations", {{{"type", "public.file-url"}, {"file", path}}}}};
  };
  struct Case {
    const char* name;
    std::function<nlohmann::json(int)> provider;
    const char* highest;  // the last of the names given out, when files are staged
  };
  const std::vector<Case> cases = {
      {"texts due at once",
       [](int i) {
         return nlohmann::json{
             {"representations",
              {{{"type", "public.utf8-plain-text"}, {"text", std::to_string(i)}, {"delay", 1}}}}};
       },
       nullptr},
      {"files of distinct names", [&](int i) { return fileURL(distinct[i]); }, "file-599.txt"},
      {"files of one name", [&](int i) { return fileURL(same[i]); }, "a 600.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "tmp");
    fs::create_directories(root_ / "tmp");
    nlohmann::json attachments = nlohmann::json::array();
    for (int i = 0; i < kCount; ++i) attachments.push_back(c.provider(i));
    ProgramRun r = run(nlohmann::json::array({{{"attachments", attachments}}}),
                       {{"VUMO_SIM_BUNDLE", (root_ / "bin").string()}});
    ASSERT_EQ(r.exitCode, 0) << ::testing::PrintToString(r.log);
    ASSERT_EQ(r.log.size(), 2u) << ::testing::PrintToString(r.log);
    auto staged = nlohmann::json::parse(readAll(staging(r) / "manifest.json"))["items"];
    ASSERT_EQ(staged.size(), size_t{kCount});
    if (!c.highest) {
      EXPECT_EQ(staged[kCount - 1]["text"], std::to_string(kCount - 1));
    }
    if (c.highest) {
      std::set<std::string> names;
      for (const auto& item : staged) names.insert(item["name"].get<std::string>());
      EXPECT_EQ(names.size(), size_t{kCount});
      EXPECT_TRUE(names.count(c.highest));
    }
  }
}

// An items file that is not the format ends the program with status 2 and the reason, in little
// memory, whatever it holds: members of the wrong type, or 16 MiB of nesting.
TEST_F(ShareProgramTest, ItemsFilesThatAreNotTheFormatEndTheProgramWithStatus2) {
  struct Case {
    std::string items;
    std::string reason;
  };
  auto text = [](const std::string& member) {
    return R"([{"attachments": [{"representations": [{"type": "public.utf8-plain-text", )"
           R"("text": "t", )" +
           member + "}]}]}]";
  };
  const std::vector<Case> cases = {
      {text(R"("delay": "soon")"), "\"delay\" must be a number"},
      {text(R"("never": 1)"), "\"never\" must be true or false"},
      {std::string(size_t{16} << 20, '['), "share items nest deeper than 64 levels"},
      {"[{", "share items must be a JSON array"},
  };
  addressLimitBytes_ = size_t{300} << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    ProgramRun r = runWithItemsText(c.items, {});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_THAT(r.log, ElementsAre("share host simulation: VUMO_SIM_SHARE_ITEMS: " + c.reason));
    EXPECT_FALSE(fs::exists(root_ / "tmp/vumo-share"));
  }
}

// An attachment that never reports is given up by the 25-second watchdog. A load that holds
// its thread for ever (only the real clock can pass it by) keeps the program alive no longer
// than the host's grace after the request is complete.
TEST_F(ShareProgramTest, WatchdogAndDefaultHandlerOutsideAnApplication) {
  struct Case {
    const char* stuck;  // how the second attachment's load fails to return
    const char* clock;
  };
  for (const Case& c : {Case{"never", "virtual"}, Case{"hang", "real"}}) {
    SCOPED_TRACE(c.stuck);
    fs::remove(root_ / "opened.log");
    nlohmann::json items = nlohmann::json::array({
        {{"attachments",
          {{{"representations", {{{"type", "public.utf8-plain-text"}, {"text", "t"}}}}},
           {{"representations",
             {{{"type", "public.url"}, {"url", "https://x.test"}, {c.stuck, true}}}}}}}},
    });
    ProgramRun r = run(items, {{"VUMO_SIM_BUNDLE", (root_ / "bin").string()},
                               {"VUMO_SIM_OPEN_DEFAULT", "false"},
                               {"VUMO_SIM_CLOCK", c.clock}});
    ASSERT_EQ(r.exitCode, 0) << ::testing::PrintToString(r.log);
    std::string id = r.requestID;
    EXPECT_THAT(r.log, ElementsAre("VumoPellShare: id=" + id + " attachments=2",
                                   "VumoPellShare: id=" + id +
                                       " attachment 回调丢失，25.0s 看门狗按已完成 1/2 条收尾",
                                   "VumoPellShare: id=" + id + " items=1 open vumo-pell://share/" +
                                       id + " -> fallback(no host app) opened=false"));
    EXPECT_EQ(nlohmann::json::parse(readAll(staging(r) / "manifest.json"))["items"].size(), 1u);
    EXPECT_THAT(lines(readAll(root_ / "opened.log")),
                ElementsAre("default vumo-pell://share/" + id));
  }
}

// What other applications send can be a tree deeper than any stack, a pipe that never ends,
// or a name holding a NUL byte: the program stages what holds data and always finishes.
TEST_F(ShareProgramTest, ItemsFromOutsideNeitherHangNorCrashTheProgram) {
  using namespace std::string_literals;
  const std::string deep = (root_ / "shared/deep").string();
  const std::string bottom = vumo::testing::makeDeepTree(deep, "bottom");
  file("mixed/a.txt", "A");
  const std::string pipe = (root_ / "shared/pipe").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((root_ / "shared/mixed/pipe").c_str(), 0644), 0);
  nlohmann::json items = nlohmann::json::array({
      {{"attachments",
        {{{"representations", {{{"type", "public.file-url"}, {"file", deep}}}}},
         {{"representations",
           {{{"type", "public.file-url"}, {"file", (root_ / "shared/mixed").string()}}}}},
         {{"representations", {{{"type", "public.file-url"}, {"file", pipe}}}}},
         {{"representations", {{{"type", "public.png"}, {"file", pipe}}}}},
         {{"suggestedName", "x\0.png"s},
          {"representations", {{{"type", "public.png"}, {"data", "PNG"}}}}}}}},
  });
  ProgramRun r = run(items, {{"VUMO_SIM_BUNDLE",
                              (root_ / "Vumo.app/Contents/PlugIns/VumoPellShare.appex").string()}});
  ASSERT_EQ(r.exitCode, 0) << ::testing::PrintToString(r.log);
  std::string id = r.requestID;
  EXPECT_THAT(r.log, UnorderedElementsAre(
                         "VumoPellShare: id=" + id + " attachments=5",
                         "VumoPellShare: attachment 2：复制 pipe 失败：The file “pipe” couldn’t be "
                         "opened.",
                         "VumoPellShare: attachment 3：所有类型均失败，跳过",
                         "VumoPellShare: id=" + id + " items=3 open vumo-pell://share/" + id +
                             " -> targeted Vumo.app"));
  auto staged = nlohmann::json::parse(readAll(staging(r) / "manifest.json"))["items"];
  ASSERT_EQ(staged.size(), 3u);
  fs::path files = staging(r) / "files";
  EXPECT_EQ(readAll(files / "deep" / bottom), "bottom");
  EXPECT_EQ(readAll(files / "mixed/a.txt"), "A");
  EXPECT_FALSE(fs::exists(files / "mixed/pipe"));
  EXPECT_EQ(staged[2]["name"], ".png.png");
  EXPECT_EQ(readAll(files / ".png.png"), "PNG");
}

TEST_F(ShareProgramTest, TargetedOpenOutcomesInTheProgram) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string outcome;
  };
  std::vector<Case> cases = {
      {{{"VUMO_SIM_OPEN_TARGETED", "never"}}, "timeout(targeted Vumo.app pending)"},
      {{{"VUMO_SIM_OPEN_TARGETED", "ok"}, {"VUMO_SIM_OPEN_TARGETED_DELAY", "9"}},
       "timeout(targeted Vumo.app pending)"},
      {{{"VUMO_SIM_OPEN_TARGETED", "fail:无法打开"}},
       "fallback(targeted failed: 无法打开) opened=true"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    fs::remove(root_ / "opened.log");
    c.env.emplace("VUMO_SIM_BUNDLE",
                  (root_ / "Vumo.app/Contents/PlugIns/VumoPellShare.appex").string());
    ProgramRun r = run(nlohmann::json::array(), c.env);
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_THAT(
        r.log, ElementsAre("VumoPellShare: id=" + r.requestID + " attachments=0",
                           "VumoPellShare: id=" + r.requestID + " items=0 open vumo-pell://share/" +
                               r.requestID + " -> " + c.outcome));
  }
}

// The time limit completes the request at 5 s; the targeted open fails at 9 s. The program is
// still there to open the link through the default handler, and then ends.
TEST_F(ShareProgramTest, TargetedOpenFailingAfterTheTimeLimitStillOpensTheLink) {
  for (const char* clock : {"virtual", "real"}) {
    SCOPED_TRACE(clock);
    fs::remove(root_ / "opened.log");
    ProgramRun r = run(
        nlohmann::json::array(),
        {{"VUMO_SIM_BUNDLE", (root_ / "Vumo.app/Contents/PlugIns/VumoPellShare.appex").string()},
         {"VUMO_SIM_OPEN_TARGETED", "fail:late"},
         {"VUMO_SIM_OPEN_TARGETED_DELAY", "9"},
         {"VUMO_SIM_CLOCK", clock}});
    ASSERT_EQ(r.exitCode, 0) << ::testing::PrintToString(r.log);
    std::string link = "vumo-pell://share/" + r.requestID;
    EXPECT_THAT(r.log, ElementsAre("VumoPellShare: id=" + r.requestID + " attachments=0",
                                   "VumoPellShare: id=" + r.requestID + " items=0 open " + link +
                                       " -> timeout(targeted Vumo.app pending)"));
    EXPECT_THAT(
        lines(readAll(root_ / "opened.log")),
        ElementsAre("targeted " + (root_ / "Vumo.app").string() + " " + link, "default " + link));
  }
}

// A folder's place in a staged tree, each name longer than a few bytes written "L".
std::string shortened(const std::string& relative) {
  std::string out;
  std::stringstream names(relative);
  for (std::string name; std::getline(names, name, '/');) {
    out += (out.empty() ? "" : "/") + (name.size() > 16 ? std::string("L") : name);
  }
  return out;
}

// Every symbolic link staged under `root`, by its place below it, with where the kernel takes it
// from there: "inside" (to an item of the staged tree), "dangling" or "OUTSIDE". Walked by
// descriptor, as staged trees may lie deeper than a path reaches.
std::map<std::string, std::string> stagedLinks(const fs::path& root) {
  using vumo::platform::UniqueFd;
  std::set<std::pair<dev_t, ino_t>> items;
  struct Link {
    UniqueFd folder;
    std::string name, place;
  };
  std::vector<Link> links;
  std::vector<std::pair<UniqueFd, std::string>> folders;
  folders.emplace_back(UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), "");
  while (!folders.empty()) {
    auto [folder, place] = std::move(folders.back());
    folders.pop_back();
    struct stat st {};
    EXPECT_EQ(::fstat(folder.get(), &st), 0) << place;
    items.insert({st.st_dev, st.st_ino});
    DIR* listing = ::fdopendir(::dup(folder.get()));
    EXPECT_NE(listing, nullptr) << place;
    if (!listing) continue;
    for (const dirent* entry; (entry = ::readdir(listing)) != nullptr;) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string below = place.empty() ? name : place + "/" + name;
      EXPECT_EQ(::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << below;
      if (S_ISLNK(st.st_mode)) {
        links.push_back({UniqueFd(::dup(folder.get())), name, shortened(below)});
      } else if (S_ISDIR(st.st_mode)) {
        folders.emplace_back(UniqueFd(::openat(folder.get(), name.c_str(),
                                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
                             below);
      } else {
        items.insert({st.st_dev, st.st_ino});
      }
    }
    ::closedir(listing);
  }
  std::map<std::string, std::string> out;
  for (const Link& link : links) {
    UniqueFd target(::openat(link.folder.get(), link.name.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    if (target.get() < 0) {
      out[link.place] = errno == ENOENT ? "dangling" : "error " + std::to_string(errno);
    } else {
      ::fstat(target.get(), &st);
      out[link.place] = items.count({st.st_dev, st.st_ino}) ? "inside" : "OUTSIDE";
    }
  }
  return out;
}

// What the user shares may hold links of every shape, under folders that are read-only, closed
// to their owner, deeper than a path reaches or reached through links themselves. Staged by the
// user's own account, nothing leads out of the staged copy; links inside are kept, dangling ones
// too when they stay inside; folders keep their modes and times.
TEST_F(ShareProgramTest, NoStagedLinkLeadsOutOfTheStagingDirectory) {
  const fs::path shared = root_ / "shared";
  // A read-only folder.
  file("readonly/a.txt", "A");
  fs::create_symlink("/etc/passwd", shared / "readonly/pw");
  fs::create_symlink("../..", shared / "readonly/up");
  fs::create_symlink("/", shared / "readonly/root");
  fs::create_symlink("a.txt", shared / "readonly/in");
  ::chmod((shared / "readonly").c_str(), 0555);
  const struct timespec folderTimes[2] = {{1000000000, 5}, {1000000001, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (shared / "readonly").c_str(), folderTimes, 0), 0);
  // Another account's folder that the user lists only as one of the others: its copy is the
  // user's, and its mode closes it to the user.
  const bool root = vumo::testing::runningAsRoot();
  if (root) {
    file("theirs/a.txt", "A");
    fs::create_symlink("/etc/passwd", shared / "theirs/pw");
    fs::create_symlink("a.txt", shared / "theirs/in");
    ::chmod((shared / "theirs").c_str(), 0305);
    foreign_ = {(shared / "theirs").string()};
  }
  // A chain of long names deeper than a path reaches, with links at its bottom and one at its
  // top whose target lies at the bottom.
  fs::create_directories(shared / "deep");
  constexpr int kLevels = 16;
  const int bottom = vumo::testing::makeDeepChain((shared / "deep").string(), kLevels, 250, "B");
  ASSERT_GE(bottom, 0);
  std::string up, down;
  for (int i = 0; i <= kLevels; ++i) up += "../";
  for (int i = 0; i < kLevels; ++i) down += std::string(250, 'n') + "/";
  ASSERT_EQ(::symlinkat("/etc/passwd", bottom, "pw"), 0);
  ASSERT_EQ(::symlinkat((up + "x").c_str(), bottom, "up"), 0);
  ASSERT_EQ(::symlinkat("bottom.txt", bottom, "near"), 0);
  ::close(bottom);
  fs::create_symlink(down + "bottom.txt", shared / "deep/far");
  // Links to nothing: inside, and outside.
  fs::create_directories(shared / "dangling/sub");
  fs::create_symlink("not-yet", shared / "dangling/nowhere");
  fs::create_symlink("../gone.txt", shared / "dangling/sub/missing");
  fs::create_symlink("../../gone", shared / "dangling/sub/out");
  fs::create_symlink("loop", shared / "dangling/sub/loop");
  // The deep chain shared through a link, and through a chain of links.
  fs::create_symlink("deep", shared / "viaLink");
  fs::create_symlink("viaLink", shared / "viaChain");

  nlohmann::json attachments = nlohmann::json::array();
  std::vector<std::string> names = {"readonly", "deep", "dangling", "viaLink", "viaChain"};
  if (root) names.push_back("theirs");
  for (const std::string& name : names) {
    attachments.push_back(
        {{"representations", {{{"type", "public.file-url"}, {"file", (shared / name).string()}}}}});
  }
  asOrdinaryUser_ = true;
  ProgramRun r = run(nlohmann::json::array({{{"attachments", attachments}}}),
                     {{"VUMO_SIM_BUNDLE", (root_ / "bin").string()}});
  ASSERT_EQ(r.exitCode, 0) << ::testing::PrintToString(r.log);
  ASSERT_EQ(r.log.size(), 2u) << ::testing::PrintToString(r.log);
  const fs::path files = staging(r) / "files";

  std::string chain = "L";
  for (int i = 1; i < kLevels; ++i) chain += "/L";
  const std::map<std::string, std::string> deepLinks = {{chain + "/near", "inside"},
                                                        {"far", "inside"}};
  const std::map<std::string, std::map<std::string, std::string>> expected = {
      {"readonly", {{"in", "inside"}}},
      {"theirs", {{"in", "inside"}}},
      {"deep", deepLinks},
      {"viaLink", deepLinks},
      {"viaChain", deepLinks},
      {"dangling", {{"nowhere", "dangling"}, {"sub/missing", "dangling"}}},
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(stagedLinks(files / name), expected.at(name));
  }
  struct stat st {};
  ASSERT_EQ(::stat((files / "readonly").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_EQ(st.st_mtim.tv_sec, folderTimes[1].tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, folderTimes[1].tv_nsec);
  EXPECT_EQ(readAll(files / "readonly/in"), "A");
  if (root) {
    ASSERT_EQ(::stat((files / "theirs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0305u);
    EXPECT_EQ(st.st_uid, vumo::testing::kOrdinaryUid);
  }
}

// A shared folder that cannot be listed whole, or a staged item whose mode cannot be set, fails
// its attachment with its line; nothing of it is staged or named in the manifest.
TEST_F(ShareProgramTest, AFailedCallInTheCopyFailsItsAttachment) {
  ASSERT_EQ(std::system("/usr/bin/strace -V > /dev/null 2>&1"), 0) << "strace is missing";
  for (const char* name : {"a.txt", "sub/b.txt", "sub/c.txt", "sub/d.txt", "sub/e.txt"}) {
    file(std::string("folder/") + name, name);
  }
  struct Case {
    vumo::testing::InjectedFailure failure;
    std::string line;  // how the attachment's line begins
  };
  const std::vector<Case> cases = {
      {{"getdents64", "EIO", (root_ / "shared/folder/sub").string()},
       "VumoPellShare: attachment 0：复制 folder 失败：The file “sub” couldn’t be opened."},
      {{"getdents64", "EACCES", (root_ / "shared/folder/sub").string()},
       "VumoPellShare: attachment 0：复制 folder 失败：The file “sub” couldn’t be opened because "
       "you don’t have permission to view it."},
      // The first mode the program sets is that of the folder's first copied file.
      {{"fchmod", "EPERM", "", 1},
       "VumoPellShare: attachment 0：复制 folder 失败：You don’t have permission to save the file "
       "“"},
  };
  asOrdinaryUser_ = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.call + " " + c.failure.error);
    fs::remove_all(root_ / "tmp");
    fs::create_directories(root_ / "tmp");
    prefix_ = c.failure.prefix();
    ProgramRun r =
        run(nlohmann::json::array({{{"attachments",
                                     {{{"representations",
                                        {{{"type", "public.file-url"},
                                          {"file", (root_ / "shared/folder").string()}}}}}}}}}),
            {{"VUMO_SIM_BUNDLE", (root_ / "bin").string()}});
    ASSERT_EQ(r.exitCode, 0) << ::testing::PrintToString(r.log);
    ASSERT_EQ(r.log.size(), 3u) << ::testing::PrintToString(r.log);
    EXPECT_EQ(r.log[1].rfind(c.line, 0), 0u) << r.log[1];
    EXPECT_EQ(nlohmann::json::parse(readAll(staging(r) / "manifest.json"))["items"].size(), 0u);
    EXPECT_FALSE(fs::exists(staging(r) / "files/folder"));
  }
}

// A chain of long names a thousand and two thousand levels deep is staged, its links decided
// and its folders finished, in memory that grows with the depth no faster than the levels do.
TEST_F(ShareProgramTest, ADeepChainCostsWhatItsLevelsCost) {
  asOrdinaryUser_ = true;
  std::map<int, long> peak;
  for (const int levels : {1000, 2000}) {
    SCOPED_TRACE(levels);
    const fs::path chain = root_ / ("chain" + std::to_string(levels));
    fs::create_directories(chain);
    const int bottom = vumo::testing::makeDeepChain(chain.string(), levels, 250, "B");
    ASSERT_GE(bottom, 0);
    ASSERT_EQ(::symlinkat("/etc/passwd", bottom, "pw"), 0);
    ASSERT_EQ(::symlinkat("bottom.txt", bottom, "near"), 0);
    ::close(bottom);
    fs::remove_all(root_ / "tmp");
    fs::create_directories(root_ / "tmp");
    ProgramRun r = run(nlohmann::json::array(
                           {{{"attachments",
                              {{{"representations",
                                 {{{"type", "public.file-url"}, {"file", chain.string()}}}}}}}}}),
                       {{"VUMO_SIM_BUNDLE", (root_ / "bin").string()}});
    ASSERT_EQ(r.exitCode, 0) << ::testing::PrintToString(r.log);
    ASSERT_EQ(r.log.size(), 2u) << ::testing::PrintToString(r.log);
    peak[levels] = r.peakKilobytes;
    // Down the staged chain by descriptor: the links at its bottom, as decided.
    using vumo::platform::UniqueFd;
    UniqueFd folder(::open((staging(r) / "files" / chain.filename()).c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < levels && folder.get() >= 0; ++i) {
      folder = UniqueFd(::openat(folder.get(), std::string(250, 'n').c_str(),
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    ASSERT_GE(folder.get(), 0);
    struct stat st {};
    EXPECT_EQ(::fstatat(folder.get(), "near", &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_NE(::fstatat(folder.get(), "pw", &st, AT_SYMLINK_NOFOLLOW), 0);
  }
  EXPECT_LT(peak[1000], 50 * 1024);
  EXPECT_LT(peak[2000], 50 * 1024);
}

}  // namespace
