// The built VumoPellShare program end to end, in its simulated surroundings: shared items
// from a file, a temporary directory of the test's own, a containing application, and a
// record of what was opened.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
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
  void TearDown() override { fs::remove_all(root_); }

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
    if (addressLimitBytes_ != 0) {
      args.insert(args.begin(),
                  {"/usr/bin/prlimit", "--as=" + std::to_string(addressLimitBytes_), "--"});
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
    if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
      result.exitCode = WEXITSTATUS(status);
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
  size_t addressLimitBytes_ = 0;  // the program's address-space limit; 0: none of its own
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

}  // namespace
