/*
 * Tests how the TabRelay version is kept. fetchTabrelayStatus runs against a loopback HTTP server
 * on a thread, installerProcessOwnsTabrelayListener against sockets this process opens, and
 * preserveInstallerTabrelayVersion with every access hook replaced by PreserveTest's recording
 * fakes. Preservation is expected to read the companion, check its listener, fetch the status,
 * then check the listener and identity again before writing. Every failure is wrapped with the
 * process as blocking. The last tests use the real write and a real fixture process serving the
 * status.
 */
#include "vumo/installer/tabrelay_version.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "test_support.h"

namespace vumo::installer {
namespace {

namespace fs = std::filesystem;

// Falls back to the full description when there is no cleanup reason, so transport and JSON errors
// can be matched by their domain and code text.
std::string reasonOf(const Error& error) {
  const std::string* text =
      error.record() ? error.record()->stringValue("process_cleanup_error") : nullptr;
  return text ? *text : error.description();
}

// A loopback HTTP server on an ephemeral port that answers every request with one scripted
// response, or holds the connection without answering.
class LoopbackServer {
 public:
  // Port 0 picks an ephemeral port, read back with getsockname. The thread starts only after port_
  // is set.
  explicit LoopbackServer(std::string response, bool answer = true)
      : response_(std::move(response)), answer_(answer) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0) {
      abort();
    }
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listener makes the blocked accept fail, so serve returns. held_ is closed
  // only after join, because serve appends to it without the lock.
  ~LoopbackServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
    for (int fd : held_) close(fd);
  }

  uint16_t port() const { return port_; }
  std::string firstRequestLine() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requestLine_;
  }

 private:
  // Reads until the blank line that ends the headers, or until the peer closes.
  void serve() {
    while (!stopping_) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the first connection's request line is kept.
        if (requestLine_.empty()) requestLine_ = request.substr(0, request.find("\r\n"));
      }
      // The held client stays open, so the caller gets neither data nor end of stream and must
      // time out.
      if (!answer_) {
        held_.push_back(client);
        continue;
      }
      // Loops over short writes until the whole response is sent. Closing then ends the answer, as
      // Connection: close states.
      for (size_t off = 0; off < response_.size();) {
        ssize_t n = write(client, response_.data() + off, response_.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(client);
    }
  }

  std::string response_;
  bool answer_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::vector<int> held_;
  std::mutex mutex_;
  std::string requestLine_;
};

// Content-Length is the body size: ok("ab") declares 2.
std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// How long a request waits for a server that answers: far above a loopback answer's time on a
// loaded machine (the installer's own 3 seconds are for a companion that may hang).
constexpr double kAnswerWait = 60;

Error fetchError(uint16_t port, double wait = kAnswerWait) {
  try {
    fetchTabrelayStatus(port, wait);
  } catch (const Error& error) {
    return error;
  }
  ADD_FAILURE() << "no error";
  return Error(platform::posixError(0));
}

TEST(TabrelayStatusRequestTest, GetsTheBodyOfA200Answer) {
  LoopbackServer server(ok(R"({"running":true,"version":"1.4.0"})"));
  EXPECT_EQ(fetchTabrelayStatus(server.port(), kAnswerWait),
            R"({"running":true,"version":"1.4.0"})");
  EXPECT_EQ(server.firstRequestLine(), "GET /status HTTP/1.1");
}

// 65536 bytes is the largest accepted body, and one byte more is rejected. A 302 is not followed;
// like a 404, it gives the invalid-response reason.
TEST(TabrelayStatusRequestTest, BodyLimitAndRejectedAnswers) {
  {
    LoopbackServer server(ok(std::string(65536, 'x')));
    EXPECT_EQ(fetchTabrelayStatus(server.port(), kAnswerWait).size(), 65536u);
  }
  const std::string invalid = "invalid TabRelay status response";
  {
    LoopbackServer server(ok(std::string(65537, 'x')));
    EXPECT_EQ(reasonOf(fetchError(server.port())), invalid);
  }
  {
    LoopbackServer server(
        "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/status\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n");
    EXPECT_EQ(reasonOf(fetchError(server.port())), invalid);
  }
  {
    LoopbackServer server(
        "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reasonOf(fetchError(server.port())), invalid);
  }
}

TEST(TabrelayStatusRequestTest, NoAnswerTimesOutAndRefusalIsATransportError) {
  {
    LoopbackServer server("", /*answer=*/false);
    // With no answer, the 0.3 s wait ends in the timeout reason and not a transport error.
    EXPECT_EQ(reasonOf(fetchError(server.port(), 0.3)), "TabRelay status request timed out");
  }
  // The temporary server is destroyed at the end of the next line's block, so nothing listens on
  // the port afterwards and the connection is refused.
  uint16_t closedPort;
  { closedPort = LoopbackServer(ok("")).port(); }
  Error refused = fetchError(closedPort);
  ASSERT_TRUE(refused.record());
  EXPECT_EQ(refused.record()->domain, "NSURLErrorDomain");
  EXPECT_EQ(refused.record()->code, -1004);
}

// A socket of this process, closed when dropped.
struct Socket {
  int fd;
  explicit Socket(int family) : fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() { close(fd); }
  // Port 0 asks for an ephemeral port. Returns 0 when bind or listen fails.
  uint16_t listenV4(const char* address, uint16_t port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) return 0;
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
  }
};

TEST(TabrelayListenerTest, OnlyAnIpv4LoopbackOrAnyListenerOnThePortCounts) {
  const pid_t self = getpid();
  {
    Socket s(AF_INET);
    uint16_t port = s.listenV4("127.0.0.1");
    ASSERT_NE(port, 0);
    // Only a listening IPv4 socket of that pid on exactly this port counts, so port + 1 gives
    // false.
    EXPECT_TRUE(installerProcessOwnsTabrelayListener(self, port));
    EXPECT_FALSE(installerProcessOwnsTabrelayListener(self, static_cast<uint16_t>(port + 1)));
  }
  {
    Socket s(AF_INET);
    uint16_t port = s.listenV4("0.0.0.0");
    EXPECT_TRUE(installerProcessOwnsTabrelayListener(self, port));
  }
  {
    Socket s(AF_INET);
    uint16_t port = s.listenV4("127.0.0.2");
    ASSERT_NE(port, 0);
    EXPECT_FALSE(installerProcessOwnsTabrelayListener(self, port));
  }
  {
    // A connected socket on the port, after its listener is gone.
    auto listener = std::make_unique<Socket>(AF_INET);
    uint16_t port = listener->listenV4("127.0.0.1");
    Socket client(AF_INET);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int accepted = accept(listener->fd, nullptr, nullptr);
    // After the reset only connected sockets use the port. Neither counts as a listener.
    listener.reset();
    EXPECT_FALSE(installerProcessOwnsTabrelayListener(self, port));
    close(accepted);
  }
  {
    Socket s(AF_INET6);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    ASSERT_EQ(bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s.fd, 1), 0);
    socklen_t length = sizeof a;
    getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &length);
    EXPECT_FALSE(installerProcessOwnsTabrelayListener(self, ntohs(a.sin6_port)));
  }
}

TEST(TabrelayListenerTest, ManyDescriptorsAndAnEndedProcess) {
  std::vector<int> spare;
  // The 130 duplicates push the next socket above descriptor 128, so the lookup must find a
  // listener past the first 128 descriptors.
  for (int i = 0; i < 130; ++i) spare.push_back(dup(0));
  Socket s(AF_INET);
  uint16_t port = s.listenV4("127.0.0.1");
  EXPECT_GT(s.fd, 128);
  EXPECT_TRUE(installerProcessOwnsTabrelayListener(getpid(), port));
  for (int fd : spare) close(fd);

  // A reaped child's sockets can't be listed. That is an error naming the pid and errno, not a
  // false result.
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  try {
    installerProcessOwnsTabrelayListener(child, port);
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(
        reasonOf(error).rfind("list sockets failed pid=" + std::to_string(child) + " errno=", 0),
        0u)
        << reasonOf(error);
  }
}

// Preservation with every operation replaced.
class PreserveTest : public ::testing::Test {
 public:
  test::TempDir dir_;
  std::string home_ = dir_.str("home");
  // The companion is recognised by this exact path under home. It has this user's uid and start
  // time 5.
  InstallerProcess companion_{4242, dir_.str("home/.vumo-tabrelay/bin/vumo-tabrelay"),
                              static_cast<uint32_t>(getuid()), 5, 6};
  std::string body_ = R"({"running":true,"version":"1.4.0"})";
  bool listening_ = true;
  // read returns current_, so resetting it makes the companion look gone. listening_ is the answer
  // of ownsListener.
  std::optional<InstallerProcess> current_ = companion_;
  std::vector<std::string> calls_;
  // Stays empty unless writeVersion is called.
  std::optional<std::string> written_;
  // Applied after the status request.
  std::function<void()> afterFetch_;

  InstallerTabrelayVersionAccess access() {
    InstallerTabrelayVersionAccess a;
    a.read = [this](int32_t pid) {
      calls_.push_back("read " + std::to_string(pid));
      return current_;
    };
    a.ownsListener = [this](int32_t, uint16_t port) {
      calls_.push_back("owns " + std::to_string(port));
      return listening_;
    };
    a.fetchStatus = [this](uint16_t port) {
      calls_.push_back("fetch " + std::to_string(port));
      if (afterFetch_) afterFetch_();
      return body_;
    };
    a.writeVersion = [this](const std::string& version, const std::string& home) {
      EXPECT_EQ(home, home_);
      written_ = version;
    };
    return a;
  }

  // The inner reason of the wrapped failure, or "" when nothing was thrown.
  std::string preserve(const InstallerProcess& process) {
    try {
      // The port 10086 is passed through to ownsListener and fetchStatus, as the recorded calls
      // show.
      preserveInstallerTabrelayVersion(process, home_, 10086, access());
    } catch (const Error& error) {
      const std::string outer = reasonOf(error);
      // Every failure must name the process as blocking and carry the fixed prefix.
      EXPECT_EQ(*error.record()->stringValue("blocking_processes"), process.description());
      EXPECT_EQ(outer.rfind("could not preserve TabRelay version: ", 0), 0u) << outer;
      return outer;
    }
    return "";
  }

  void SetUp() override { fs::create_directories(home_ + "/.vumo-tabrelay/bin"); }
};

TEST_F(PreserveTest, OtherProcessesAreLeftAlone) {
  InstallerProcess other = companion_;
  // Any other path in bin is not the companion: no hook is called and nothing is written.
  other.executablePath = home_ + "/.vumo-tabrelay/bin/other";
  EXPECT_EQ(preserve(other), "");
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(written_);
}

TEST_F(PreserveTest, WritesTheTrimmedVersionAfterBothChecks) {
  // The JSON escape \n decodes to a newline, so " v1.4.0\n" is trimmed to "v1.4.0" and the extra
  // key is ignored. The listener and identity are checked both before and after the fetch.
  body_ = "{\"running\":true,\"version\":\" v1.4.0\\n\",\"extra\":1}";
  EXPECT_EQ(preserve(companion_), "");
  EXPECT_EQ(written_, "v1.4.0");
  EXPECT_EQ(calls_, (std::vector<std::string>{"read 4242", "owns 10086", "fetch 10086",
                                              "owns 10086", "read 4242"}));
}

TEST_F(PreserveTest, UsableVersions) {
  // A usable version needs three numeric parts, with leading zeros allowed and an optional
  // lowercase v, and may add a "-" prerelease or "+" build part. These are refused: two parts, an
  // uppercase V, a space, a bare trailing "-", empty text, or two versions split by an escaped
  // newline.
  const std::pair<const char*, bool> cases[] = {
      {"1.4.0", true},         {"v1.4.0", true},     {"01.4.0", true}, {"1.4.0-beta.2", true},
      {"1.4.0+build.7", true}, {"1.4.0-rc-1", true}, {"1.4", false},   {"V1.4.0", false},
      {"1.4.0 beta", false},   {"1.4.0-", false},    {"", false},      {"1.4.0\\n2.0.0", false},
  };
  for (auto [version, usable] : cases) {
    SCOPED_TRACE(version);
    // Reset so one case can't pass on an earlier case's write.
    written_.reset();
    body_ = std::string("{\"running\":true,\"version\":\"") + version + "\"}";
    std::string failure = preserve(companion_);
    if (usable) {
      EXPECT_EQ(failure, "");
      EXPECT_TRUE(written_);
    } else {
      EXPECT_NE(failure.find("TabRelay did not return a usable version"), std::string::npos);
      EXPECT_FALSE(written_);
    }
  }
}

// The answer may carry up to 64 KiB: a version that long is judged without running out of stack.
TEST_F(PreserveTest, LongVersionsFillingTheAnswerAreJudged) {
  const std::string longSuffix = "1.4.0-" + std::string(65000, 'a');
  body_ = R"({"running":true,"version":")" + longSuffix + "\"}";
  EXPECT_EQ(preserve(companion_), "");
  EXPECT_EQ(written_, longSuffix);

  written_.reset();
  // 65000 digits, then ".4.0 x": the space makes the version unusable.
  body_ = R"({"running":true,"version":")" + std::string(65000, '1') + ".4.0 x\"}";
  EXPECT_NE(preserve(companion_).find("TabRelay did not return a usable version"),
            std::string::npos);
  EXPECT_FALSE(written_);
}

TEST_F(PreserveTest, EveryFailureIsWrappedAndNothingWritten) {
  const std::string unverified = "TabRelay status endpoint owner could not be verified";
  const std::string changed = "TabRelay identity changed during version query";
  struct Case {
    const char* name;
    std::function<void(PreserveTest&)> arrange;
    std::string expected;  // part of the wrapped description
  };
  // The first four cases fail the checks made before the status request. The last two change the
  // listener or the program after the fetch, which the second round of checks catches.
  const Case cases[] = {
      {"other user",
       [](PreserveTest& t) {
         // The uid changes in both the scanned and the re-read record, so they still agree. The
         // other uid alone leaves the owner unverified.
         t.companion_.uid += 1;
         t.current_ = t.companion_;
       },
       unverified},
      {"gone", [](PreserveTest& t) { t.current_.reset(); }, unverified},
      {"restarted", [](PreserveTest& t) { t.current_->startSeconds += 1; }, unverified},
      {"not listening", [](PreserveTest& t) { t.listening_ = false; }, unverified},
      {"not running", [](PreserveTest& t) { t.body_ = R"({"running":false,"version":"1.4.0"})"; },
       "TabRelay did not return a usable version"},
      {"missing key", [](PreserveTest& t) { t.body_ = R"({"version":"1.4.0"})"; },
       "NSCocoaErrorDomain Code=4865"},
      {"wrong type", [](PreserveTest& t) { t.body_ = R"({"running":1,"version":"1.4.0"})"; },
       "NSCocoaErrorDomain Code=4864"},
      {"not json", [](PreserveTest& t) { t.body_ = "<html>"; }, "NSCocoaErrorDomain Code=4864"},
      {"stopped listening", [](PreserveTest& t) { t.afterFetch_ = [&t] { t.listening_ = false; }; },
       changed},
      {"runs another program",
       [](PreserveTest& t) {
         t.afterFetch_ = [&t] { t.current_->executablePath = "/usr/bin/other"; };
       },
       changed},
  };
  const InstallerProcess original = companion_;
  // The fixture is shared by all cases, so every field a case may change is reset first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    companion_ = original;
    current_ = original;
    listening_ = true;
    body_ = R"({"running":true,"version":"1.4.0"})";
    afterFetch_ = nullptr;
    written_.reset();
    calls_.clear();
    c.arrange(*this);
    std::string failure = preserve(companion_);
    EXPECT_NE(failure.find(c.expected), std::string::npos) << failure;
    EXPECT_FALSE(written_);
  }
}

// After two writes the file holds only "2.0.0" (5 bytes) and bin has a single entry, so no other
// file is left beside it. A missing home throws and is not created.
TEST_F(PreserveTest, DefaultWriteIsAtomicAndCreatesNoFolder) {
  writeTabrelayVersion("v1.4.0", home_);
  std::ifstream in(home_ + "/.vumo-tabrelay/bin/vumo-tabrelay.upgraded-version");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "v1.4.0");
  writeTabrelayVersion("2.0.0", home_);
  EXPECT_EQ(fs::file_size(home_ + "/.vumo-tabrelay/bin/vumo-tabrelay.upgraded-version"), 5u);
  EXPECT_EQ(std::distance(fs::directory_iterator(home_ + "/.vumo-tabrelay/bin"),
                          fs::directory_iterator()),
            1);
  EXPECT_THROW(writeTabrelayVersion("1.0.0", dir_.str("nohome")), Error);
  EXPECT_FALSE(fs::exists(dir_.str("nohome")));
}

TEST(PreserveEndToEndTest, TheRunningCompanionsVersionIsSaved) {
  test::TempDir dir;
  const std::string home = dir.str("home");
  // The fixture runs at the companion path and serves the status JSON on 127.0.0.1. Its port is
  // the one preservation checks and queries.
  test::FixtureProcess relay(
      fs::path(home) / ".vumo-tabrelay/bin/vumo-tabrelay",
      {"--serve", "127.0.0.1", "{\"running\":true,\"version\":\" v1.4.0\\n\"}"});
  ASSERT_TRUE(relay.ready());
  std::optional<InstallerProcess> process = readInstallationProcess(relay.pid());
  ASSERT_TRUE(process);
  // The real listener test, loopback request and atomic write.
  InstallerTabrelayVersionAccess access;
  // Only fetchStatus is replaced, to pass the long wait. read, ownsListener and writeVersion keep
  // their defaults.
  access.fetchStatus = [](uint16_t port) { return fetchTabrelayStatus(port, kAnswerWait); };
  preserveInstallerTabrelayVersion(*process, home, static_cast<uint16_t>(relay.port()), access);
  std::ifstream in(home + "/.vumo-tabrelay/bin/vumo-tabrelay.upgraded-version");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "v1.4.0");
}

}  // namespace
}  // namespace vumo::installer
