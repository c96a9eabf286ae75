// HTTP GET with libcurl on a detached thread per task; cancellation through the progress callback.
#include "vumo/platform/http_client.h"

#include <atomic>
#include <thread>

#include "curl_transfer.h"

namespace vumo::platform {

namespace {

struct TaskState : HttpTask {
  std::atomic<bool> cancelled{false};
  void cancel() override { cancelled = true; }
};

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

void run(const HttpGetRequest& request, const std::shared_ptr<TaskState>& state,
         const std::function<void(HttpResult)>& completion) {
  HttpResult result;
  std::unique_ptr<curl::Transfer> transfer = curl::Transfer::create({
      .url = request.url,
      .followRedirects = request.followRedirects,
      .proxy = request.useProxy ? curl::Proxy::kEnvironment : curl::Proxy::kNone,
      .totalTimeoutSeconds = request.timeoutSeconds,
      .maxBodyBytes = request.maxBodyBytes,
      .cancelled = &state->cancelled,
  });
  if (!transfer) {
    result.error = urlError(CURLE_FAILED_INIT, false);
    completion(std::move(result));
    return;
  }
  CURLcode code = curl_easy_perform(transfer->handle());
  if (transfer->answered(code)) {
    result.status = transfer->status();
    result.isHttpResponse = result.status > 0;
    result.body = transfer->takeBody();
    result.bodyTooLarge = transfer->bodyTooLarge();
  } else {
    result.error = urlError(code, state->cancelled.load());
  }
  transfer.reset();
  completion(std::move(result));
}

}  // namespace

std::shared_ptr<HttpTask> startHttpGet(HttpGetRequest request,
                                       std::function<void(HttpResult)> completion) {
  curl::initializeOnce();
  auto state = std::make_shared<TaskState>();
  std::thread([request = std::move(request), state, completion = std::move(completion)] {
    run(request, state, completion);
  }).detach();
  return state;
}

}  // namespace vumo::platform
