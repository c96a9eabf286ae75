/*
 * Builds, stores and posts the installer's telemetry events, and classifies install errors for the
 * failed event. The constructor settles the web id, session id, outbox folder and HTTP session.
 * Each track method gathers its own parameters and hands them to send, which adds the common
 * attempt fields, renames events for upgrades, serializes the envelope, writes it to the outbox
 * when there is one and starts an asynchronous POST. The completion deletes the outbox file only
 * on status 200 with an integer "e" of 0, then leaves the dispatch group that flush waits on. The
 * classifiers walk the error's record chain after peeling off one staging wrapper.
 */
#include "vumo/installer/installer_telemetry.h"

#include <cstdlib>
#include <random>
#include <set>

#include "vumo/installer/text_characters.h"
#include "vumo/platform/file_io.h"
#include "vumo/platform/system_log.h"
#include "vumo/platform/user_paths.h"

namespace vumo::installer {
namespace {

// For an "upgrade" attempt, send replaces each occurrence of kUpgradeFrom in the event name with
// kUpgradeTo. The match is on a substring, so the started event, named kUpgradeFrom followed by
// "er_started", becomes kUpgradeTo followed by "er_started".
constexpr const char* kUpgradeFrom = "vumo_pell_install";
constexpr const char* kUpgradeTo = "vumo_pell_upgrade_install";
constexpr const char* kOsName = "macos";

// Each search resumes just past the inserted text, so text that has already been replaced is never
// scanned again.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// An outbox file name must stay inside the outbox.
bool isPlainFileName(const std::string& name) {
  // Rejects empty names, names starting with a dot (which covers "." and ".."), any slash and any
  // NUL, so the joined path cannot leave the outbox folder.
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The error, without one level of staging, and the records under it, outermost first. A chain
// that loops ends at the first record seen again.
std::vector<ErrorRef> installerErrorChain(const Error& error) {
  std::vector<ErrorRef> chain;
  std::set<const ErrorRecord*> seen;
  // The set holds the address of each record visited; when insert finds an address already there,
  // the walk stops. A cycle A→B→A therefore gives [A, B].
  for (ErrorRef record = unwrapInstallerStagedError(error).record();
       record && seen.insert(record.get()).second; record = record->underlying()) {
    chain.push_back(record);
  }
  return chain;
}

// Returns on the first record, outermost first, whose code is in posixCodes under posixDomain or
// in cocoaCodes under the Cocoa domain. Records from any other domain never match.
bool chainHas(const Error& error, const char* posixDomain, const std::set<int64_t>& posixCodes,
              const std::set<int64_t>& cocoaCodes) {
  for (const ErrorRef& record : installerErrorChain(error)) {
    if (record->domain == posixDomain && posixCodes.count(record->code)) return true;
    if (record->domain == platform::kCocoaErrorDomain && cocoaCodes.count(record->code)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string generateInstallerWebId() {
  std::random_device random;
  std::uniform_int_distribution<int> first(1, 9);
  std::uniform_int_distribution<int> digit(0, 9);
  // The first draw is limited to 1..9, so the id never starts with 0. The 18 digits added below
  // make 19 characters in all.
  std::string id(1, static_cast<char>('0' + first(random)));
  for (int i = 0; i < 18; ++i) id += static_cast<char>('0' + digit(random));
  return id;
}

nlohmann::json buildInstallerTelemetryBody(const InstallerTelemetryContext& context,
                                           const std::string& event, const nlohmann::json& params,
                                           int64_t localTimeMs) {
  std::string paramsText;
  try {
    // With nlohmann's default strict handler, dump throws on invalid UTF-8 in a string. Such
    // parameters become "{}", and the envelope is still built around them.
    paramsText = params.dump();  // compact, keys in ascending order
  } catch (const nlohmann::json::exception&) {
    paramsText = "{}";
  }
  // "custom" is the two-character string "{}", not a JSON object.
  nlohmann::json header = {{"app_id", installerTelemetryAppId},
                           {"platform", "desktop"},
                           {"os_name", context.osName},
                           {"custom", "{}"}};
  if (context.appVersion) header["app_version"] = *context.appVersion;
  // local_time is integer division by 1000 and so truncates toward zero: 1700000000999 gives
  // 1700000000, and -1500 gives -1.
  return {
      {"events", nlohmann::json::array({{{"event", event},
                                         {"params", paramsText},
                                         {"local_time_ms", localTimeMs},
                                         {"session_id", context.sessionId}}})},
      {"user", {{"web_id", context.webId}}},
      {"header", header},
      {"local_time", localTimeMs / 1000},
      {"verbose", 1},
  };
}

// Fields the body leaves alone keep their defaults: installType_ is "unknown", and acquisitionId_
// and outboxDir_ start empty.
InstallerTelemetry::InstallerTelemetry(std::optional<std::string> appVersion, std::string endpoint,
                                       bool enabled, Clock now,
                                       InstallerTelemetryEnvironment environment)
    : group_(std::make_shared<platform::DispatchGroup>()),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      enabled_(enabled) {
  // log_ is set before anything else because the URL check below logs through it just before it
  // aborts.
  log_ = environment.log ? std::move(environment.log)
                         : [](const std::string& line) { platform::writeSystemLog(line); };
  waitForGroup_ = environment.waitForGroup
                      ? std::move(environment.waitForGroup)
                      : [](platform::DispatchGroup& group, std::chrono::duration<double> timeout) {
                          group.wait(timeout);
                        };

  // An instance uses the disk only when it is enabled and its endpoint equals the environment's
  // default; only then does it read or create the stored web id and set outboxDir_. A disabled
  // instance, or one pointed at another endpoint, gets a fresh web id each time, and its empty
  // outboxDir_ is what makes send skip the outbox.
  bool persistent = enabled && endpoint == environment.defaultEndpoint;
  std::string webId;
  if (persistent) {
    std::string home = environment.homeDirectory.empty() ? platform::homeDirectoryForCurrentUser()
                                                         : environment.homeDirectory;
    auto defaults = environment.userDefaults ? environment.userDefaults
                                             : std::make_shared<platform::UserDefaults>(
                                                   platform::standardUserDefaultsDomain(), home);
    webId = defaults->stringForKey(installerTelemetryWebIdKey).value_or("");
    // A stored value that is missing or empty is replaced by a new id. The id is then written back
    // on every construction, even when it was just read.
    if (webId.empty()) webId = generateInstallerWebId();
    defaults->setString(installerTelemetryWebIdKey, webId);
    // Only the path is recorded here. send creates the folder on the first event, so construction
    // leaves nothing in the outbox.
    outboxDir_ = home + "/" + installerTelemetryOutboxPath;
  } else {
    webId = generateInstallerWebId();
  }
  // Each instance gets a new lowercase UUID as its session id, so two instances that share a
  // stored web id still differ here.
  context_ = {webId, lowercaseUuid(), std::move(appVersion), kOsName};

  if (!platform::isValidAbsoluteUrl(endpoint)) {
    log_("[VumoInstaller] telemetry endpoint is not a valid URL");
    std::abort();
  }
  endpoint_ = std::move(endpoint);
  // The per-request timeout is 5 s, the whole-resource timeout is 10 s, and an answer longer than
  // 65536 bytes fails the send.
  session_ = std::make_unique<platform::HttpSession>(platform::HttpSessionConfiguration{
      .timeoutIntervalForRequest = installerTelemetryRequestTimeout,
      .timeoutIntervalForResource = installerTelemetryFlushTimeout,
      .maxBodyBytes = installerTelemetryMaxAnswerBytes});
}

InstallerTelemetry::~InstallerTelemetry() = default;

// These values are only stored, and each later send reads them. A second call replaces the first.
// Events sent before any call report install_type "unknown" and no acquisition id.
void InstallerTelemetry::configureAttempt(std::string installType,
                                          std::optional<std::string> acquisitionId) {
  installType_ = std::move(installType);
  acquisitionId_ = std::move(acquisitionId);
}

void InstallerTelemetry::trackInstallerStarted(const std::string& installId,
                                               const std::optional<std::string>& downloadId) {
  // Here install_id holds the caller's attempt id. send copies it to install_attempt_id and may
  // then overwrite install_id with the acquisition id.
  nlohmann::json params = {{"install_id", installId}, {"os", context_.osName}};
  if (downloadId) params["download_id"] = *downloadId;
  // "version" is added only when the app version is known; the cancelled event never carries it.
  if (context_.appVersion) params["version"] = *context_.appVersion;
  send(installerStartedEvent, std::move(params));
}

void InstallerTelemetry::trackInstallSucceeded(const std::string& installId, int64_t durationMs,
                                               bool attributionPersisted) {
  nlohmann::json params = {{"install_id", installId},
                           {"duration", durationMs},
                           {"attribution_persisted", attributionPersisted}};
  if (context_.appVersion) params["version"] = *context_.appVersion;
  send(installSucceededEvent, std::move(params));
}

void InstallerTelemetry::trackInstallCancelled(const std::string& installId,
                                               const std::string& reason) {
  // The cancelled event carries only the id and the reason: no "os" and no "version".
  send(installCancelledEvent, {{"install_id", installId}, {"cancel_reason", reason}});
}

void InstallerTelemetry::trackInstallFailed(const std::string& installId, const Error& error,
                                            std::optional<int64_t> diskAvailableBytes) {
  // The stage comes from the outer staging wrapper when there is one, while error_code looks
  // through that wrapper. Both can therefore describe different levels of one error.
  nlohmann::json params = {{"install_id", installId},
                           {"failure_stage", std::string(rawValue(installerFailureStage(error)))},
                           {"error_code", installerTrackingErrorCode(error)},
                           {"permission", installerPermissionRelated(error)},
                           {"os", context_.osName}};
  // "disk" is left out entirely, rather than sent as null, when the free space is unknown.
  if (diskAvailableBytes) params["disk"] = *diskAvailableBytes;
  if (context_.appVersion) params["version"] = *context_.appVersion;
  send(installFailedEvent, std::move(params));
}

void InstallerTelemetry::flush(double timeout) {
  // Returns when the group is empty or the timeout has passed, whichever comes first. A send that
  // finishes later still runs its completion, which removes its outbox file or logs.
  waitForGroup_(*group_, std::chrono::duration<double>(timeout));
}

void InstallerTelemetry::send(const std::string& event, nlohmann::json params) {
  // A disabled instance stops here: no request, no file and no log line.
  if (!enabled_) return;

  auto supplied = params.find("install_id");
  // When install_id is missing or not a string, the attempt id falls back to the session id.
  std::string attemptId = supplied != params.end() && supplied->is_string()
                              ? supplied->get<std::string>()
                              : context_.sessionId;
  // The renamed event goes into the envelope, event_id and the outbox file name. The completion's
  // log lines use the original `event`.
  std::string eventName =
      installType_ == "upgrade" ? replaceAll(event, kUpgradeFrom, kUpgradeTo) : event;
  params["install_attempt_id"] = attemptId;
  // With an acquisition id, install_id reports that id, and the caller's id survives only as
  // install_attempt_id. Attempt "R" with acquisition "A" gives install_id "A", install_attempt_id
  // "R" and event_id "R:" plus the event name.
  params["install_id"] = acquisitionId_ ? *acquisitionId_ : attemptId;
  params["install_type"] = installType_;
  params["telemetry_schema_version"] = 2;
  params["app_flavor"] = "stable";
  params["runtime_kind"] = "installer";
  params["event_id"] = attemptId + ":" + eventName;

  // Milliseconds since the epoch from the injected clock; the envelope builder derives whole
  // seconds from this same value.
  int64_t localTimeMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
  std::string body;
  try {
    // The collector receives a one-element JSON array holding the envelope.
    body = nlohmann::json::array(
               {buildInstallerTelemetryBody(context_, eventName, params, localTimeMs)})
               .dump();
  } catch (const nlohmann::json::exception&) {
    return;  // not serializable: dropped without a trace
  }

  std::optional<std::string> outboxFile;
  if (outboxDir_) {
    // The name is fixed for each attempt and event, so tracking the same event twice for one
    // attempt replaces the earlier file instead of adding a second one.
    std::string name = attemptId + "-" + eventName + ".json";
    bool persisted = false;
    if (isPlainFileName(name)) {
      std::string path = *outboxDir_ + "/" + name;
      // Each step runs only when the one before it returned 0: the folder with mode 0700, an
      // atomic write with mode 0600, then mode 0600 set again explicitly. If any step fails,
      // outboxFile stays empty, but the request below is still sent.
      persisted = platform::createDirectories(*outboxDir_, 0700) == 0 &&
                  platform::replaceFileAtomically(path, body, 0600) == 0 &&
                  platform::setPosixPermissions(path, 0600) == 0;
      if (persisted) outboxFile = path;
    }
    // A name that is not plain also counts as a persistence failure and is logged the same way.
    if (!persisted) log_("[VumoInstaller] telemetry persistence failed");
  }

  platform::HttpRequest request{.url = endpoint_,
                                .method = "POST",
                                .headers = {{"Content-Type", "application/json"}},
                                .body = std::move(body),
                                .timeoutInterval = 60};
  // Every enter here is matched by one leave in the completion, whatever path the completion
  // takes. flush therefore cannot find the group empty while this send is still pending.
  group_->enter();
  // The completion captures the group through a shared pointer and copies log_, the event and the
  // file path, so it reads nothing through `this`.
  session_->startDataTask(std::move(request), [group = group_, log = log_, event, outboxFile](
                                                  const std::optional<platform::HttpError>& error,
                                                  const platform::HttpResponse& response) {
    if (error) {
      log("[VumoInstaller] telemetry event " + event +
          " send failed: " + error->localizedDescription);
    } else {
      std::optional<int64_t> e;
      // Parsing without exceptions turns malformed text into a discarded value. That value is not
      // an object, so e stays empty.
      nlohmann::json answer = nlohmann::json::parse(response.body, nullptr, false);
      if (answer.is_object()) {
        auto member = answer.find("e");
        if (member != answer.end() && member->is_number_integer()) {
          // An unsigned value above INT64_MAX cannot fit in int64_t, so it becomes 1 and counts as
          // a rejection. A float such as 0.5, or a string such as "0", leaves e empty.
          e = member->is_number_unsigned() && member->get<uint64_t>() > INT64_MAX
                  ? std::optional<int64_t>(1)
                  : member->get<int64_t>();
        }
      }
      // Acceptance needs both status 200 and e exactly 0. Status 500 with {"e":0}, or status 200
      // with an empty body, keeps the file and logs the body. The body is shown only when it is
      // valid UTF-8.
      if (response.statusCode == 200 && e == 0) {
        // Deleting the file marks the event as delivered. An event that had no outbox file leaves
        // nothing behind when it is accepted.
        if (outboxFile) platform::removeFile(*outboxFile);
      } else {
        log("[VumoInstaller] telemetry event " + event +
            " rejected: status=" + std::to_string(response.statusCode) +
            " body=" + (isUtf8(response.body) ? response.body : "<non-utf8>"));
      }
    }
    // leave runs after logging, so by the time flush returns, every completed send's log line is
    // already written.
    group->leave();
  });
}

InstallerFailureStage installerFailureStage(const Error& error) {
  // A staging wrapper's stage wins outright, even over a known installer code beneath it. Without
  // a wrapper, only the top record is checked, and only three installer codes map to a stage.
  if (const InstallerStagedError* staged = error.staged()) return staged->stage;
  const ErrorRef& record = error.record();
  if (record && record->domain == installerErrorDomain) {
    switch (record->code) {
      case rawValue(InstallerErrorCode::payloadVersionMissing):
        return InstallerFailureStage::readPayload;
      case rawValue(InstallerErrorCode::backgroundProcessesRunning):
        return InstallerFailureStage::processCleanup;
      case rawValue(InstallerErrorCode::activationAndRollbackFailed):
        return InstallerFailureStage::activate;
      default:
        break;
    }
  }
  return InstallerFailureStage::unknown;
}

std::string installerTrackingErrorCode(const Error& error) {
  // Known installer codes on the top record come first, then permission, then disk space. A chain
  // holding both EACCES and ENOSPC therefore reports "permission_denied".
  ErrorRef record = unwrapInstallerStagedError(error).record();
  if (record && record->domain == installerErrorDomain) {
    switch (record->code) {
      case rawValue(InstallerErrorCode::payloadVersionMissing):
        return "payload_version_missing";
      case rawValue(InstallerErrorCode::backgroundProcessesRunning):
        return "background_processes_running";
      case rawValue(InstallerErrorCode::activationAndRollbackFailed):
        return "activation_and_rollback_failed";
      default:
        break;
    }
  }
  if (installerPermissionRelated(error)) return "permission_denied";
  if (installerDiskSpaceRelated(error)) return "out_of_space";
  return "unknown";
}

bool installerPermissionRelated(const Error& error) {
  // POSIX codes 13 and 1 are EACCES and EPERM; the Cocoa set covers both read and write
  // no-permission errors.
  return chainHas(error, platform::kPosixErrorDomain, {13, 1},
                  {platform::kFileReadNoPermissionError, platform::kFileWriteNoPermissionError});
}

bool installerDiskSpaceRelated(const Error& error) {
  // POSIX code 28 is ENOSPC.
  return chainHas(error, platform::kPosixErrorDomain, {28}, {platform::kFileWriteOutOfSpaceError});
}

std::optional<int64_t> availableDiskBytes(const std::string& path) {
  return platform::volumeAvailableCapacity(path);
}

}  // namespace vumo::installer
