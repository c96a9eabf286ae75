/*
 * Before a running TabRelay companion is stopped, asks it for its version through a loopback HTTP
 * status endpoint and writes that version to a file under the user's home. Only the companion's
 * own executable is handled. Its user, its identity and its ownership of the listening socket are
 * checked both before and after the query. The JSON answer is decoded strictly and the version's
 * shape is validated before anything is written. The HTTP request completes asynchronously, and a
 * shared request object plus a semaphore hand its result to the waiting thread, which has its own
 * time limit. Every failure is rethrown as one installation-process error that names the process.
 */
#include "vumo/installer/tabrelay_version.h"

#include <arpa/inet.h>
#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <semaphore>
#include <vector>

#include "text_numbers.h"
#include "vumo/platform/file_manager.h"
#include "vumo/platform/http_client.h"
#include "vumo/platform/process_info.h"

namespace vumo::installer {

namespace {

// Bodies over this size are flagged bodyTooLarge and rejected in complete.
constexpr size_t kMaxStatusBody = 65536;
constexpr double kRequestTimeoutSeconds = 2;

std::string homeRelative(const std::string& userHome, const char* relative) {
  std::string home = userHome;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + "/" + relative;
}

// One status request: the completion stores the outcome and signals; the waiting thread reads the
// outcome only after a successful wait. Shared with the completion, which may run after a
// timed-out wait.
class InstallerTabrelayStatusRequest {
 public:
  static std::string fetch(uint16_t port, double waitSeconds) {
    // Held by a shared pointer so that the completion, which captures it, can still write into it
    // after fetch has given up waiting.
    auto request = std::make_shared<InstallerTabrelayStatusRequest>();
    platform::HttpGetRequest get;
    get.url = "http://127.0.0.1:" + std::to_string(port) + "/status";
    get.timeoutSeconds = kRequestTimeoutSeconds;
    get.maxBodyBytes = kMaxStatusBody;
    get.followRedirects = false;  // a redirect answer is itself the (rejected) response
    get.useProxy = false;
    std::shared_ptr<platform::HttpTask> task = platform::startHttpGet(
        get, [request](platform::HttpResult result) { request->complete(std::move(result)); });
    // The session is cancelled however fetch ends.
    struct Cancel {
      std::shared_ptr<platform::HttpTask> task;
      ~Cancel() { task->cancel(); }
    } cancel{task};

    // Waits up to waitSeconds, a limit separate from the request's own 2-second timeout.
    const bool answered =
        request->completed_.try_acquire_for(std::chrono::duration<double>(waitSeconds));
    // result_ is checked as well, so a release with no stored outcome counts as a timeout.
    if (!answered || !request->result_) {
      throw Error(installationProcessError("TabRelay status request timed out"));
    }
    // A transport error is rethrown unchanged.
    if (request->result_->error) throw Error(request->result_->error);
    return request->result_->body;
  }

 private:
  void complete(platform::HttpResult result) {
    Outcome outcome;
    if (result.error) {
      outcome.error = result.error;
    } else if (result.isHttpResponse && result.status == 200 && !result.bodyTooLarge) {
      outcome.body = std::move(result.body);
    } else {
      outcome.error = installationProcessError("invalid TabRelay status response");
    }
    // The outcome is stored before the release, and the waiter reads it only after acquiring, so
    // it never sees a half-written result.
    result_ = std::move(outcome);
    completed_.release();
  }

  struct Outcome {
    std::string body;
    ErrorRef error;
  };
  std::binary_semaphore completed_{0};
  std::optional<Outcome> result_;
};

// Builds errors in the Cocoa domain. Code 4865 gets the "missing" text, and every other code gets
// the "correct format" text.
ErrorRef decodingError(int64_t code, const std::string& debugDescription) {
  return platform::makeError(
      platform::kCocoaErrorDomain, code,
      {{"NSDebugDescription", debugDescription},
       {platform::kLocalizedDescriptionKey,
        code == 4865
            ? "The data couldn\u2019t be read because it is missing."
            : "The data couldn\u2019t be read because it isn\u2019t in the correct format."}});
}

struct Status {
  bool running;
  std::string version;
};

// Both keys required, each of its own JSON type; other keys ignored.
Status decodeStatus(const std::string& body) {
  // Parsing with exceptions off turns invalid JSON into a discarded value instead of a throw.
  nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded()) throw Error(decodingError(4864, "The given data was not valid JSON."));
  if (!json.is_object()) {
    throw Error(decodingError(4864, "Expected to decode Dictionary but found another type."));
  }
  auto running = json.find("running");
  if (running == json.end()) {
    throw Error(decodingError(4865, "No value associated with key \"running\"."));
  }
  if (!running->is_boolean()) {
    throw Error(decodingError(4864, "Expected to decode Bool for key \"running\"."));
  }
  auto version = json.find("version");
  if (version == json.end()) {
    throw Error(decodingError(4865, "No value associated with key \"version\"."));
  }
  if (!version->is_string()) {
    throw Error(decodingError(4864, "Expected to decode String for key \"version\"."));
  }
  // For example, {"running":true,"version":"1.2.3","pid":5} gives {true, "1.2.3"}, while
  // "running":"true" is rejected earlier.
  return {running->get<bool>(), version->get<std::string>()};
}

// ^v?[0-9]+\.[0-9]+\.[0-9]+(?:[-+][0-9A-Za-z.-]+)?$ matched by hand: the pattern needs no
// backtracking, and a backtracking engine recurses once per character, so a long version in an
// answer of up to 64 KiB would overflow the stack.
bool isUsableVersion(const std::string& version) {
  const size_t n = version.size();
  size_t i = 0;
  // Consumes the longest run of accepted characters and reports whether it consumed at least one.
  auto run = [&](bool (*accepts)(char)) {
    const size_t start = i;
    while (i < n && accepts(version[i])) ++i;
    return i > start;
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto suffix = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
           c == '-';
  };
  // "v1.2.3", "1.2.3-beta.1" and "1.2.3+build" pass; "1.2", "1.2.3-" and "V1.2.3" fail.
  if (i < n && version[i] == 'v') ++i;
  if (!run(digit)) return false;
  for (int dot = 0; dot < 2; ++dot) {
    if (i == n || version[i] != '.') return false;
    ++i;
    if (!run(digit)) return false;
  }
  if (i == n) return true;
  if (version[i] != '-' && version[i] != '+') return false;
  ++i;
  // The suffix must be non-empty and reach the end of the text.
  return run(suffix) && i == n;
}

}  // namespace

bool installerProcessOwnsTabrelayListener(int32_t pid, uint16_t port) {
  std::vector<platform::DescriptorInfo> records;
  // A full buffer may mean more descriptors were left out, so the list is fetched again with
  // double the capacity: 64, then 128, then 256, and so on.
  for (int capacity = 64;; capacity *= 2) {
    records.assign(static_cast<size_t>(capacity), platform::DescriptorInfo{});
    int bytes = platform::listProcessDescriptors(pid, records.data(), capacity * 8);
    if (bytes < 0) {
      throw Error(installationProcessError("list sockets failed pid=" + std::to_string(pid) +
                                           " errno=" + std::to_string(errno)));
    }
    int count = bytes / 8;
    if (count >= capacity) continue;
    records.resize(static_cast<size_t>(count));
    break;
  }
  const uint32_t loopback = ::inet_addr("127.0.0.1");
  for (const auto& record : records) {
    if (record.type != platform::kDescriptorTypeSocket) continue;
    platform::SocketDetails socket;
    if (!platform::readSocketDetails(pid, record.fd, socket)) continue;
    // Only listening IPv4 TCP sockets are considered.
    if (!socket.tcp || !socket.listening || !socket.ipv4) continue;
    if (socket.localPort != port) continue;
    if (socket.localAddressV4 == 0 || socket.localAddressV4 == loopback) return true;
  }
  return false;
}

std::string fetchTabrelayStatus(uint16_t port, double waitSeconds) {
  return InstallerTabrelayStatusRequest::fetch(port, waitSeconds);
}

void writeTabrelayVersion(const std::string& version, const std::string& userHome) {
  if (ErrorRef error = platform::writeFileAtomically(
          homeRelative(userHome, kTabrelayVersionFileRelativePath), version)) {
    throw Error(error);
  }
}

void preserveInstallerTabrelayVersion(const InstallerProcess& process, const std::string& userHome,
                                      uint16_t port, const InstallerTabrelayVersionAccess& access) {
  const std::string companion =
      resolvedPath(homeRelative(userHome, kTabrelayExecutableRelativePath));
  // Any other process returns at once without a query.
  if (process.executablePath != companion) return;

  auto fail = [&](const std::string& reason) {
    throw Error(installationProcessError(reason, {process}));
  };
  try {
    const char* unverified = "TabRelay status endpoint owner could not be verified";
    if (process.uid != ::getuid()) fail(unverified);
    std::optional<InstallerProcess> current = access.read(process.pid);
    if (!current || *current != process) fail(unverified);
    // Makes sure the answer on the port comes from this very process and not from some other
    // listener.
    if (!access.ownsListener(process.pid, port)) fail(unverified);

    const std::string body = access.fetchStatus(port);
    const Status status = decodeStatus(body);
    // Surrounding whitespace is trimmed before validation, and the trimmed text is what gets
    // written.
    const std::string version = trimmedWhitespace(status.version);
    if (!status.running || !isUsableVersion(version)) {
      fail("TabRelay did not return a usable version");
    }

    const char* changed = "TabRelay identity changed during version query";
    // Checked again after the query, so a process replaced during the request does not get its
    // version recorded.
    if (!access.ownsListener(process.pid, port)) fail(changed);
    std::optional<InstallerProcess> after = access.read(process.pid);
    if (!after || *after != process) fail(changed);

    access.writeVersion(version, userHome);
  } catch (const std::exception& error) {
    throw Error(installationProcessError(
        std::string("could not preserve TabRelay version: ") + error.what(), {process}));
  }
}

}  // namespace vumo::installer
