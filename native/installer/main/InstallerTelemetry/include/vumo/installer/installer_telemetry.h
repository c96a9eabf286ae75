// The installer's events: one when an install run starts and one when it succeeds, is
// cancelled or fails. Each event is wrapped in the collector's envelope, kept in an on-disk
// outbox until the collector accepts it, and POSTed without blocking the install.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vumo/installer/installer_error.h"
#include "vumo/platform/http_session.h"
#include "vumo/platform/program_loop.h"
#include "vumo/platform/user_defaults.h"

namespace vumo::installer {

// The analytics collector's account: its endpoint (path "/list") and this application's id.
inline constexpr const char* installerTelemetryEndpoint = "https://analytics.vumo.app/list";
inline constexpr int64_t installerTelemetryAppId = 581206;

inline constexpr const char* installerStartedEvent = "vumo_pell_installer_started";
inline constexpr const char* installSucceededEvent = "vumo_pell_install_succeeded";
inline constexpr const char* installFailedEvent = "vumo_pell_install_failed";
inline constexpr const char* installCancelledEvent = "vumo_pell_install_cancelled";

inline constexpr double installerTelemetryRequestTimeout = 5;  // seconds
inline constexpr double installerTelemetryFlushTimeout = 10;   // seconds
// The collector answers a few bytes; a longer answer fails the send rather than fill memory.
inline constexpr size_t installerTelemetryMaxAnswerBytes = 65536;

// The user-defaults key of the stored web id.
inline constexpr const char* installerTelemetryWebIdKey = "vumoInstallerTelemetryWebId";
// The outbox, relative to the user's home.
inline constexpr const char* installerTelemetryOutboxPath =
    "Library/Application Support/Vumo/installer-telemetry-outbox";

struct InstallerTelemetryContext {
  std::string webId;
  std::string sessionId;
  std::optional<std::string> appVersion;
  std::string osName;

  bool operator==(const InstallerTelemetryContext&) const = default;
};

// 19 decimal digits, the first from 1 to 9.
std::string generateInstallerWebId();

// The envelope object of one event (not yet serialized): "events" (one event object whose
// "params" are the parameters as compact JSON with sorted keys, "{}" when they cannot be
// serialized), "user", "header", "local_time" (whole seconds) and "verbose".
nlohmann::json buildInstallerTelemetryBody(const InstallerTelemetryContext& context,
                                           const std::string& event, const nlohmann::json& params,
                                           int64_t localTimeMs);

// Where the telemetry meets the machine. Empty fields take the platform's defaults.
struct InstallerTelemetryEnvironment {
  // The user's home (holds the outbox); default: the current user's.
  std::string homeDirectory;
  // Where the web id is stored; default: the program's user defaults in `homeDirectory`.
  std::shared_ptr<platform::UserDefaults> userDefaults;
  // Events to this endpoint are kept in the outbox and carry the stored web id; to any other
  // endpoint they carry a fresh web id and are not kept.
  std::string defaultEndpoint = installerTelemetryEndpoint;
  // Receives finished log lines (from any thread); default: the system log.
  std::function<void(const std::string& line)> log;
  // How flush waits on the group; default: the group's own bounded wait.
  std::function<void(platform::DispatchGroup& group, std::chrono::duration<double> timeout)>
      waitForGroup;
};

class InstallerTelemetry {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `now` defaults to the system clock. An `endpoint` that is not an absolute URL is a
  // programming error and stops the process.
  explicit InstallerTelemetry(std::optional<std::string> appVersion,
                              std::string endpoint = installerTelemetryEndpoint,
                              bool enabled = true, Clock now = {},
                              InstallerTelemetryEnvironment environment = {});
  InstallerTelemetry(const InstallerTelemetry&) = delete;
  InstallerTelemetry& operator=(const InstallerTelemetry&) = delete;
  // Sends still in flight are cancelled.
  ~InstallerTelemetry();

  const InstallerTelemetryContext& context() const { return context_; }
  const std::string& endpoint() const { return endpoint_; }
  bool enabled() const { return enabled_; }
  const std::string& installType() const { return installType_; }
  const std::optional<std::string>& acquisitionId() const { return acquisitionId_; }
  // Nothing when the outbox is not used.
  const std::optional<std::string>& outboxDir() const { return outboxDir_; }

  // The install thread's calls, one at a time. Each track method returns once its request has
  // been handed to the HTTP client; nothing is reported to the caller.
  void configureAttempt(std::string installType, std::optional<std::string> acquisitionId);
  void trackInstallerStarted(const std::string& installId,
                             const std::optional<std::string>& downloadId);
  void trackInstallSucceeded(const std::string& installId, int64_t durationMs,
                             bool attributionPersisted = true);
  void trackInstallCancelled(const std::string& installId, const std::string& reason);
  void trackInstallFailed(const std::string& installId, const Error& error,
                          std::optional<int64_t> diskAvailableBytes);

  // Waits until every send has completed or `timeout` seconds have passed.
  void flush(double timeout = installerTelemetryFlushTimeout);

 private:
  void send(const std::string& event, nlohmann::json params);

  InstallerTelemetryContext context_;
  std::string endpoint_;
  std::shared_ptr<platform::DispatchGroup> group_;
  Clock now_;
  bool enabled_;
  std::string installType_ = "unknown";
  std::optional<std::string> acquisitionId_;
  std::optional<std::string> outboxDir_;
  std::function<void(const std::string&)> log_;
  std::function<void(platform::DispatchGroup&, std::chrono::duration<double>)> waitForGroup_;
  // Last, so that it goes first: its cancelled sends still find everything above.
  std::unique_ptr<platform::HttpSession> session_;
};

// How an install error is reported in the failed event.
InstallerFailureStage installerFailureStage(const Error& error);
// "payload_version_missing", "background_processes_running", "activation_and_rollback_failed",
// "permission_denied", "out_of_space" or "unknown".
std::string installerTrackingErrorCode(const Error& error);
// Whether a record of the error's chain is EACCES or EPERM, or a Cocoa no-permission error.
bool installerPermissionRelated(const Error& error);
// Whether a record of the error's chain is ENOSPC or the Cocoa out-of-space error.
bool installerDiskSpaceRelated(const Error& error);
// Free bytes for user work on the volume of `path`; nothing when they cannot be read.
std::optional<int64_t> availableDiskBytes(const std::string& path);

}  // namespace vumo::installer
