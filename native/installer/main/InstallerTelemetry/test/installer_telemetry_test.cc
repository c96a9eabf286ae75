/*
 * Exercises the telemetry client against a loopback HTTP server, using a private temporary home
 * and its own user-defaults store. The fixture builds clients whose endpoint is the server's
 * "/list" URL, with a fixed clock and a mutex-guarded log sink, since completions log from other
 * threads. In persistent mode defaultEndpoint is set to that same URL; otherwise it is set to a
 * different one. Tests replace `reply` to script the collector's answers; a held reply keeps the
 * request pending until releaseHeld, so the outbox can be inspected mid-flight. Further tests
 * check the envelope builder, web id generation, error classification and the disk-space helper
 * directly.
 */
#include "vumo/installer/installer_telemetry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "loopback_http_server.h"
#include "temp_dir.h"
#include "vumo/platform/file_io.h"

namespace vumo::installer {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using vumo::testing::LoopbackHttpServer;
using Reply = LoopbackHttpServer::Reply;
using Request = LoopbackHttpServer::Request;

// The value ends in 123 ms, so the expected local_time (whole seconds) differs visibly from
// local_time_ms.
constexpr int64_t kNowMs = 1700000000123;
const std::string kRunId = "3f2b8c1e-5d7a-4e9b-8c6d-1a2b3c4d5e6f";
// How long a flush waits for a send that must complete: far above the session's own timeouts.
constexpr double kSendLimit = 120;

// Handed to every client as its clock, so every envelope carries kNowMs.
std::chrono::system_clock::time_point fixedNow() {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs));
}

// Keeps only the permission bits and drops the file-type bits, so both files and folders compare
// against plain modes such as 0600 and 0700.
uint32_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Reads at most 1 MiB, far more than one envelope.
std::string contentOf(const std::string& path) {
  std::string bytes;
  platform::readFile(path, bytes, 1 << 20);
  return bytes;
}

// The envelope's event object and its parameters.
json eventOf(const Request& request) { return json::parse(request.body).at(0).at("events").at(0); }
// "params" holds JSON text inside the event, so it is parsed a second time here.
json paramsOf(const Request& request) {
  return json::parse(eventOf(request).at("params").get<std::string>());
}

class TelemetryTest : public ::testing::Test {
 protected:
  std::string outbox() const { return home / installerTelemetryOutboxPath; }
  std::string outboxFile(const std::string& attempt, const std::string& event) const {
    return outbox() + "/" + attempt + "-" + event + ".json";
  }

  // `persistent` decides whether defaultEndpoint equals the client's endpoint. The other URL is
  // only compared, never posted to.
  InstallerTelemetryEnvironment environment(bool persistent = true) {
    InstallerTelemetryEnvironment env;
    env.homeDirectory = home.path();
    env.userDefaults = defaults;
    env.defaultEndpoint = persistent ? server.url("/list") : "https://analytics.invalid/list";
    // The lock matters because HTTP completions call this sink from the session's threads while
    // the test thread reads `logged`.
    env.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex);
      logged.push_back(line);
    };
    return env;
  }

  // Every client posts to the loopback server; `persistent` and `enabled` only change the
  // environment and the flag.
  std::unique_ptr<InstallerTelemetry> telemetry(std::optional<std::string> version = "1.2.3",
                                                bool persistent = true, bool enabled = true) {
    return std::make_unique<InstallerTelemetry>(version, server.url("/list"), enabled, fixedNow,
                                                environment(persistent));
  }

  std::vector<std::string> logs() {
    std::lock_guard<std::mutex> lock(logMutex);
    return logged;
  }

  // By default the collector accepts every event, which removes each outbox file.
  std::function<Reply(const Request&)> reply = [](const Request&) {
    return Reply{200, "{\"e\":0}"};
  };
  std::mutex logMutex;
  std::vector<std::string> logged;
  // home is declared before defaults, and defaults keeps its store inside home. server is declared
  // last, so it is destroyed first, while `reply` and `logged` still exist for any request in
  // flight.
  vumo::testing::TempDir home;
  std::shared_ptr<platform::UserDefaults> defaults =
      std::make_shared<platform::UserDefaults>("com.corvanta.vumo.installer", home.path());
  LoopbackHttpServer server{[this](const Request& request) { return reply(request); }};
};

// The exact envelope shape, with "params" as text whose keys are sorted and no "app_version" while
// the version is absent.
TEST(InstallerTelemetryBody, EnvelopeHoldsOneEventWithItsParametersAsText) {
  InstallerTelemetryContext context{"1234567890123456789", "session", std::nullopt, "macos"};
  json body = buildInstallerTelemetryBody(context, "vumo_pell_installer_started",
                                          {{"b", 1}, {"a", "x"}, {"c", true}}, 1700000000999);
  EXPECT_EQ(body, json::parse(R"({
    "events": [{"event": "vumo_pell_installer_started", "params": "{\"a\":\"x\",\"b\":1,\"c\":true}",
                "local_time_ms": 1700000000999, "session_id": "session"}],
    "user": {"web_id": "1234567890123456789"},
    "header": {"app_id": )" + std::to_string(installerTelemetryAppId) +
                              R"(, "platform": "desktop",
               "os_name": "macos", "custom": "{}"},
    "local_time": 1700000000,
    "verbose": 1})"));

  context.appVersion = "2.0.1";
  body = buildInstallerTelemetryBody(context, "e", json::object(), -1500);
  EXPECT_EQ(body["header"]["app_version"], "2.0.1");
  EXPECT_EQ(body["local_time"], -1);  // toward zero
  EXPECT_EQ(body["events"][0]["params"], "{}");
  // Parameters that cannot be serialized: "{}", the event still built.
  body = buildInstallerTelemetryBody(context, "e", {{"bad", "\xFF"}}, 0);
  EXPECT_EQ(body["events"][0]["params"], "{}");
}

// Of 200 draws, more than 190 must be distinct: random ids pass this, while a constant or a poorly
// seeded generator fails.
TEST(InstallerTelemetryBody, WebIdsAreNineteenDigitsWithoutALeadingZero) {
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    std::string id = generateInstallerWebId();
    EXPECT_TRUE(std::regex_match(id, std::regex("[1-9][0-9]{18}"))) << id;
    ids.insert(id);
  }
  EXPECT_GT(ids.size(), 190u);
}

TEST_F(TelemetryTest, EventIsKeptInTheOutboxUntilAccepted) {
  // The held reply keeps the request open, so the outbox file can be examined before the answer
  // arrives.
  reply = [](const Request&) { return Reply{200, "{\"e\":0,\"m\":\"ok\"}", /*hold=*/true}; };
  auto client = telemetry();
  client->configureAttempt("new", std::nullopt);
  client->trackInstallerStarted(kRunId, "0c0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(server.waitForRequests(1));

  Request request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/list");
  EXPECT_EQ(request.headers["content-type"], "application/json");
  std::string file = outboxFile(kRunId, "vumo_pell_installer_started");
  // The file holds exactly the bytes that were posted.
  EXPECT_EQ(contentOf(file), request.body);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(outbox()), 0700u);

  json envelope = json::parse(request.body);
  ASSERT_EQ(envelope.size(), 1u);
  EXPECT_EQ(envelope[0]["user"]["web_id"], client->context().webId);
  EXPECT_EQ(envelope[0]["header"]["app_version"], "1.2.3");
  EXPECT_EQ(envelope[0]["local_time"], kNowMs / 1000);
  json event = eventOf(request);
  EXPECT_EQ(event["event"], "vumo_pell_installer_started");
  EXPECT_EQ(event["local_time_ms"], kNowMs);
  EXPECT_EQ(event["session_id"], client->context().sessionId);
  // With no acquisition id, install_id and install_attempt_id are both the run id.
  EXPECT_EQ(paramsOf(request), json::parse(R"({
    "install_id": ")" + kRunId + R"(", "install_attempt_id": ")" +
                                           kRunId + R"(",
    "install_type": "new", "telemetry_schema_version": 2, "app_flavor": "stable",
    "runtime_kind": "installer", "event_id": ")" +
                                           kRunId + R"(:vumo_pell_installer_started",
    "os": "macos", "download_id": "0c0123456789abcdef0123456789abcdef", "version": "1.2.3"})"));

  // Once the held answer is released, flush sees the accepted reply: the file is gone and nothing
  // is logged.
  server.releaseHeld();
  client->flush();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(logs().empty());
}

TEST_F(TelemetryTest, WebIdIsStoredAndReusedSessionIdIsNew) {
  auto first = telemetry();
  EXPECT_TRUE(std::regex_match(first->context().webId, std::regex("[1-9][0-9]{18}")));
  EXPECT_TRUE(std::regex_match(first->context().sessionId,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")));
  EXPECT_EQ(defaults->stringForKey(installerTelemetryWebIdKey), first->context().webId);
  EXPECT_EQ(first->context().osName, "macos");
  EXPECT_EQ(first->installType(), "unknown");
  EXPECT_EQ(first->outboxDir(), outbox());
  // The same client, unchanged, is used by the second and third constructions below.
  EXPECT_FALSE(fs::exists(outbox()));  // nothing on disk before an event

  auto second = telemetry();
  EXPECT_EQ(second->context().webId, first->context().webId);
  EXPECT_NE(second->context().sessionId, first->context().sessionId);

  // Any non-empty stored value is reused as it is, even one that is not 19 digits.
  defaults->setString(installerTelemetryWebIdKey, "stored");
  EXPECT_EQ(telemetry()->context().webId, "stored");
}

TEST_F(TelemetryTest, RejectedAnswersKeepTheFileAndAreLogged) {
  struct Case {
    Reply reply;
    std::string logBody;
  };
  const Case cases[] = {
      {{200, ""}, "status=200 body="},
      {{200, "{\"e\":1}"}, "status=200 body={\"e\":1}"},
      {{200, "{\"e\":\"0\"}"}, "status=200 body={\"e\":\"0\"}"},
      {{200, "{\"e\":0.5}"}, "status=200 body={\"e\":0.5}"},
      {{200, "{\"code\":0}"}, "status=200 body={\"code\":0}"},
      {{200, "[0]"}, "status=200 body=[0]"},
      {{500, "{\"e\":0}"}, "status=500 body={\"e\":0}"},
      {{200, "\xFF\xFE"}, "status=200 body=<non-utf8>"},
  };
  auto client = telemetry();
  // One client for all cases, each under its own attempt id, so every rejection leaves its own
  // file and adds exactly one log line.
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The case is captured by index so that the later loop turns do not change the reply an
    // earlier request gets.
    reply = [&, i](const Request&) { return cases[i].reply; };
    std::string attempt = "attempt-" + std::to_string(i);
    client->trackInstallCancelled(attempt, "running_app");
    client->flush();
    EXPECT_TRUE(fs::exists(outboxFile(attempt, installCancelledEvent))) << i;
    auto lines = logs();
    ASSERT_EQ(lines.size(), i + 1);
    EXPECT_EQ(lines.back(),
              "[VumoInstaller] telemetry event vumo_pell_install_cancelled rejected: " +
                  cases[i].logBody);
  }
}

TEST_F(TelemetryTest, UpgradeRenamesTheEventAndAcquisitionIdBecomesInstallId) {
  reply = [](const Request&) { return Reply{200, "{\"e\":1}"}; };
  auto client = telemetry();
  client->configureAttempt("overwrite", "earlier-install");
  // The second call replaces the first, so both events are tracked as an upgrade.
  client->configureAttempt("upgrade", "earlier-install");
  client->trackInstallerStarted(kRunId, std::nullopt);
  client->trackInstallFailed(
      kRunId, Error(makeInstallerError(InstallerErrorCode::payloadVersionMissing)), std::nullopt);
  client->flush();

  ASSERT_EQ(server.requests().size(), 2u);
  std::map<std::string, Request> byEvent;
  // Requests are keyed by event name because the order in which they arrive is not fixed.
  for (const auto& request : server.requests()) byEvent[eventOf(request)["event"]] = request;
  ASSERT_EQ(byEvent.count("vumo_pell_upgrade_installer_started"), 1u);
  ASSERT_EQ(byEvent.count("vumo_pell_upgrade_install_failed"), 1u);
  json params = paramsOf(byEvent["vumo_pell_upgrade_installer_started"]);
  EXPECT_EQ(params["event_id"], kRunId + ":vumo_pell_upgrade_installer_started");
  EXPECT_EQ(params["install_id"], "earlier-install");
  EXPECT_EQ(params["install_attempt_id"], kRunId);
  EXPECT_EQ(params["install_type"], "upgrade");
  EXPECT_EQ(params.count("download_id"), 0u);
  // The collector answered {"e":1}, so both renamed files stay in the outbox.
  EXPECT_TRUE(fs::exists(outboxFile(kRunId, "vumo_pell_upgrade_installer_started")));
  EXPECT_TRUE(fs::exists(outboxFile(kRunId, "vumo_pell_upgrade_install_failed")));

  // Log lines name the event as it was tracked.
  auto lines = logs();
  // Sorted, because the two completions may log in either order.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[VumoInstaller] telemetry event vumo_pell_install_failed rejected: "
                       "status=200 body={\"e\":1}",
                       "[VumoInstaller] telemetry event vumo_pell_installer_started rejected: "
                       "status=200 body={\"e\":1}",
                   }));
}

TEST_F(TelemetryTest, EachTrackMethodSuppliesItsParameters) {
  auto client = telemetry("4.5.6");
  client->configureAttempt("new", std::nullopt);
  // A Cocoa copy error with EACCES inside a copy-stage wrapper: the stage comes from the wrapper
  // and the permission code from the chain.
  auto permission = Error(InstallerStagedError(
      InstallerFailureStage::copy,
      Error(platform::cocoaFileError(platform::FileOperation::kCopy, EACCES, "/a", "/b"))));
  client->trackInstallSucceeded("s", 1234, false);
  client->trackInstallCancelled("c", "running_app");
  client->trackInstallFailed("f", permission, int64_t{987654321});
  client->trackInstallFailed("g", Error(platform::posixError(ENOSPC)), std::nullopt);
  client->flush();

  std::map<std::string, json> byAttempt;
  for (const auto& request : server.requests()) {
    json params = paramsOf(request);
    // Keyed by attempt id because the four requests can arrive in any order.
    byAttempt[params["install_attempt_id"]] = params;
  }
  ASSERT_EQ(byAttempt.size(), 4u);
  // The fields that send adds to every event; the failed events also carry "os", which the
  // cancelled one lacks.
  auto common = [](const std::string& id, const std::string& event) {
    return json{{"install_id", id},
                {"install_attempt_id", id},
                {"install_type", "new"},
                {"telemetry_schema_version", 2},
                {"app_flavor", "stable"},
                {"runtime_kind", "installer"},
                {"event_id", id + ":" + event}};
  };
  json succeeded = common("s", installSucceededEvent);
  succeeded.update({{"duration", 1234}, {"attribution_persisted", false}, {"version", "4.5.6"}});
  EXPECT_EQ(byAttempt["s"], succeeded);
  json cancelled = common("c", installCancelledEvent);
  cancelled.update({{"cancel_reason", "running_app"}});
  EXPECT_EQ(byAttempt["c"], cancelled);
  json failed = common("f", installFailedEvent);
  failed.update({{"failure_stage", "copy"},
                 {"error_code", "permission_denied"},
                 {"permission", true},
                 {"os", "macos"},
                 {"disk", 987654321},
                 {"version", "4.5.6"}});
  EXPECT_EQ(byAttempt["f"], failed);
  // A bare ENOSPC error has no staging wrapper, so its stage is "unknown", and "disk" is missing
  // because no byte count was given.
  json spaceless = common("g", installFailedEvent);
  spaceless.update({{"failure_stage", "unknown"},
                    {"error_code", "out_of_space"},
                    {"permission", false},
                    {"os", "macos"},
                    {"version", "4.5.6"}});
  EXPECT_EQ(byAttempt["g"], spaceless);
  // Accepted: the outbox is empty again.
  EXPECT_TRUE(fs::is_empty(outbox()));
}

TEST_F(TelemetryTest, OtherEndpointSendsWithoutStoringOrKeeping) {
  auto first = telemetry("1.0", /*persistent=*/false);
  auto second = telemetry("1.0", /*persistent=*/false);
  // Without the stored id, each instance draws its own web id.
  EXPECT_NE(first->context().webId, second->context().webId);
  EXPECT_FALSE(first->outboxDir());
  first->trackInstallerStarted(kRunId, std::nullopt);
  first->flush();
  EXPECT_EQ(server.requests().size(), 1u);
  // Nothing was written: neither the defaults file nor the outbox folder under home.
  EXPECT_FALSE(fs::exists(defaults->path()));
  EXPECT_FALSE(fs::exists(home / "Library"));
}

TEST_F(TelemetryTest, DisabledTelemetryDoesNothing) {
  // persistent=true shows that the disabled flag alone keeps the outbox path empty.
  auto client = telemetry("1.0", /*persistent=*/true, /*enabled=*/false);
  EXPECT_FALSE(client->outboxDir());
  client->configureAttempt("upgrade", "x");
  client->trackInstallerStarted(kRunId, "0c0123456789abcdef0123456789abcdef");
  client->trackInstallSucceeded(kRunId, 1, true);
  client->trackInstallCancelled(kRunId, "running_app");
  client->trackInstallFailed(kRunId, Error(platform::posixError(EACCES)), 1);
  client->flush();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(home / "Library"));
  EXPECT_TRUE(logs().empty());
}

TEST_F(TelemetryTest, SendFailureKeepsTheFileAndPersistenceFailureStillSends) {
  uint16_t closedPort;
  {
    // The server is started and destroyed at once, leaving a port that nothing listens on.
    LoopbackHttpServer gone([](const Request&) { return Reply{}; });
    closedPort = gone.port();
  }
  std::string unreachable = "http://127.0.0.1:" + std::to_string(closedPort) + "/list";
  auto env = environment();
  // defaultEndpoint is set to the unreachable URL so that this client still uses the outbox.
  env.defaultEndpoint = unreachable;
  InstallerTelemetry lost(std::nullopt, unreachable, true, fixedNow, env);
  lost.trackInstallerStarted(kRunId, std::nullopt);
  lost.flush();
  EXPECT_TRUE(fs::exists(outboxFile(kRunId, installerStartedEvent)));
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "[VumoInstaller] telemetry event vumo_pell_installer_started send failed: "
                        "Could not connect to the server."}));

  // The outbox cannot be created: logged once, the event still goes out.
  fs::remove_all(home / "Library/Application Support/Vumo");
  // A plain file takes the place of a folder the outbox needs, so creating the directories fails.
  std::ofstream(home / "Library/Application Support/Vumo") << "in the way";
  auto client = telemetry();
  client->trackInstallerStarted(kRunId, std::nullopt);
  client->flush();
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(logs().back(), "[VumoInstaller] telemetry persistence failed");
  // The first client's send failure and this persistence failure: two lines in all.
  EXPECT_EQ(logs().size(), 2u);
}

TEST_F(TelemetryTest, FlushWaitsOnTheGroupForTheGivenTime) {
  reply = [](const Request&) { return Reply{200, "{\"e\":0}", /*hold=*/true}; };
  std::vector<double> waits;
  std::vector<bool> emptied;
  auto env = environment();
  env.waitForGroup = [&](platform::DispatchGroup& group, std::chrono::duration<double> timeout) {
    waits.push_back(timeout.count());
    emptied.push_back(group.wait(std::chrono::seconds(0)));
  };
  InstallerTelemetry client(std::nullopt, server.url("/list"), true, fixedNow, env);
  // Nothing has been sent yet, so the group is empty at this first flush.
  client.flush();
  client.trackInstallerStarted(kRunId, std::nullopt);
  ASSERT_TRUE(server.waitForRequests(1));
  client.flush();
  client.flush(2.5);
  // A flush without an argument waits the default 10 seconds.
  EXPECT_EQ(waits, (std::vector<double>{10, 10, 2.5}));
  EXPECT_EQ(emptied, (std::vector<bool>{true, false, false}));
  // The held request is released before the client and server are torn down.
  server.releaseHeld();
}

TEST(InstallerTelemetryDeath, InvalidEndpointStopsTheProcess) {
  // The threadsafe style re-runs the test binary in the child, which suits a process that may
  // already have threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vumo::testing::TempDir home;
  InstallerTelemetryEnvironment env;
  env.homeDirectory = home.path();
  env.log = [](const std::string&) {};
  // An empty pattern accepts any output; only the abnormal exit is checked.
  EXPECT_DEATH(InstallerTelemetry(std::nullopt, "not a url", true, {}, env), "");
}

TEST(InstallerErrorClassification, StageCodeAndTests) {
  using platform::makeError;
  // Builds a record with an optional underlying record, giving chains of any depth.
  auto under = [](std::string domain, int64_t code, ErrorRef inner = nullptr) {
    UserInfo info;
    if (inner) info[platform::kUnderlyingErrorKey] = inner;
    return makeError(std::move(domain), code, std::move(info));
  };
  struct Case {
    std::string name;
    Error error;
    std::string stage, code;
    bool permission, space;
  };
  // The rows pin down the priorities: a staging wrapper decides the stage, an installer code
  // decides error_code before the chain is searched, and permission is checked before space.
  const Case cases[] = {
      {"posix EACCES beneath", Error(under("Other", 5, platform::posixError(EACCES))), "unknown",
       "permission_denied", true, false},
      {"cocoa 640 in the chain", Error(under("Other", 5, under(platform::kCocoaErrorDomain, 640))),
       "unknown", "out_of_space", false, true},
      {"code 2 over a permission error",
       Error(makeInstallerError(InstallerErrorCode::backgroundProcessesRunning,
                                {{platform::kUnderlyingErrorKey, platform::posixError(EPERM)}})),
       "process_cleanup", "background_processes_running", true, false},
      {"staged copy around cocoa 513",
       Error(InstallerStagedError(InstallerFailureStage::copy,
                                  Error(under(platform::kCocoaErrorDomain, 513)))),
       "copy", "permission_denied", true, false},
      {"untagged installer code 3", Error(under(installerErrorDomain, 3)), "unknown", "unknown",
       false, false},
      {"untagged code 1", Error(makeInstallerError(InstallerErrorCode::payloadVersionMissing)),
       "read_payload", "payload_version_missing", false, false},
      {"untagged code 4",
       Error(makeInstallerError(InstallerErrorCode::activationAndRollbackFailed)), "activate",
       "activation_and_rollback_failed", false, false},
      {"staged activate around code 4",
       Error(InstallerStagedError(
           InstallerFailureStage::processCleanup,
           Error(makeInstallerError(InstallerErrorCode::activationAndRollbackFailed)))),
       "process_cleanup", "activation_and_rollback_failed", false, false},
      {"posix ENOSPC", Error(platform::posixError(ENOSPC)), "unknown", "out_of_space", false, true},
      {"permission before space",
       Error(under(platform::kPosixErrorDomain, EACCES, platform::posixError(ENOSPC))), "unknown",
       "permission_denied", true, true},
  };
  // All four classifiers are checked on every row.
  for (const auto& c : cases) {
    EXPECT_EQ(rawValue(installerFailureStage(c.error)), c.stage) << c.name;
    EXPECT_EQ(installerTrackingErrorCode(c.error), c.code) << c.name;
    EXPECT_EQ(installerPermissionRelated(c.error), c.permission) << c.name;
    EXPECT_EQ(installerDiskSpaceRelated(c.error), c.space) << c.name;
  }

  // A chain that loops back ends instead of running forever.
  auto first = std::make_shared<ErrorRecord>(ErrorRecord{platform::kCocoaErrorDomain, 4, {}});
  auto second = std::make_shared<ErrorRecord>(ErrorRecord{"Other", 1, {}});
  Error looped{ErrorRef(first)};
  first->userInfo[platform::kUnderlyingErrorKey] = ErrorRef(second);
  second->userInfo[platform::kUnderlyingErrorKey] = ErrorRef(first);
  // No record in the loop matches any rule, so classification must end and report "unknown".
  EXPECT_EQ(installerTrackingErrorCode(looped), "unknown");
  // Clearing the user info breaks the shared_ptr cycle so that both records can be freed.
  second->userInfo.clear();
}

TEST(InstallerErrorClassification, AvailableDiskBytes) {
  vumo::testing::TempDir dir;
  EXPECT_TRUE(availableDiskBytes(dir.path()).has_value());
  // A path that does not exist yields no value rather than the free space of its parent.
  EXPECT_FALSE(availableDiskBytes(dir / "missing").has_value());
}

}  // namespace
}  // namespace vumo::installer
