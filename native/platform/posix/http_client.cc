// HTTP GET with libcurl, each task on the global queue; cancellation through the progress
// callback.
#include "vumo/platform/http_client.h"

#include <atomic>

#include "curl_transfer.h"
#include "queued_request.h"

namespace vumo::platform {

namespace {

// The handle callers get back. cancel only raises this flag, and the flag is handed to the
// transfer by address, so stopping a request happens from the transfer's side rather than here.
struct TaskState : HttpTask {
  std::atomic<bool> cancelled{false};
  void cancel() override { cancelled = true; }
};

// Builds a URL-domain error with a fixed order of precedence: cancellation wins over any curl
// code, then a lost connection, then malformed or unsupported URLs become -1000. Anything else
// keeps -1 with curl's own text.
ErrorRef urlError(CURLcode code, bool cancelled) {
  int64_t nsCode = -1;
  std::string text = curl_easy_strerror(code);
  if (cancelled) {
    nsCode = -999, text = "cancelled";
  } else if (auto lost = curl::connectionError(code)) {
    nsCode = lost->code, text = lost->description;
  } else if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
    nsCode = -1000, text = "unsupported URL";
  }
  return makeError(kUrlErrorDomain, nsCode, {{kLocalizedDescriptionKey, text}});
}

// Runs one transfer synchronously on the calling thread. Whether the outcome is a response or an
// error is decided by transfer->answered(code), not by code alone. isHttpResponse holds only when
// a positive status came back.
HttpResult run(const HttpGetRequest& request, const std::shared_ptr<TaskState>& state) {
  HttpResult result;
  std::unique_ptr<curl::Transfer> transfer = curl::Transfer::create({
      .url = request.url,
      .followRedirects = request.followRedirects,
      .proxy = request.useProxy ? curl::Proxy::kEnvironment : curl::Proxy::kNone,
      .totalTimeoutSeconds = request.timeoutSeconds,
      .maxBodyBytes = request.maxBodyBytes,
      .cancelled = &state->cancelled,
  });
  // A transfer that could not be built is reported as CURLE_FAILED_INIT and never as cancelled.
  if (!transfer) {
    result.error = urlError(CURLE_FAILED_INIT, false);
    return result;
  }
  CURLcode code = curl_easy_perform(transfer->handle());
  if (transfer->answered(code)) {
    result.status = transfer->status();
    result.isHttpResponse = result.status > 0;
    result.body = transfer->takeBody();
    result.bodyTooLarge = transfer->bodyTooLarge();
  } else {
    // The flag is read after perform returns, so a cancel made during the transfer reports
    // "cancelled" whatever curl code ended it.
    result.error = urlError(code, state->cancelled.load());
  }
  return result;
}

// One GET on the global queue. A task that cannot be started there, or runs out of memory,
// completes with an error all the same.
struct GetRequest {
  HttpGetRequest request;
  std::shared_ptr<TaskState> state;
  std::function<void(HttpResult)> completion;

  // A bad_alloc while running becomes an ENOMEM error, so the completion still runs exactly once.
  // Other exceptions are not caught here.
  void perform() {
    HttpResult result;
    try {
      result = run(request, state);
    } catch (const std::bad_alloc&) {
      result = failure(osErrorDescription(ENOMEM));
    }
    completion(std::move(result));
  }
  // Completes without running, with a -1 URL error that carries the given description.
  void fail(const std::string& description) { completion(failure(description)); }

  static HttpResult failure(const std::string& description) {
    HttpResult result;
    result.error = makeError(kUrlErrorDomain, -1, {{kLocalizedDescriptionKey, description}});
    return result;
  }
};

}  // namespace

std::shared_ptr<HttpTask> startHttpGet(HttpGetRequest request,
                                       std::function<void(HttpResult)> completion) {
  curl::initializeOnce();
  auto get = std::make_shared<GetRequest>();
  get->request = std::move(request);
  get->state = std::make_shared<TaskState>();
  get->completion = std::move(completion);
  runQueuedRequest(get);
  // Callers receive only the TaskState, which the GetRequest also holds, so cancel reaches the
  // request whether it is still queued or already running.
  return get->state;
}

}  // namespace vumo::platform
