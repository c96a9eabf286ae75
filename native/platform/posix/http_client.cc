// HTTP GET with libcurl on a detached thread per task; cancellation through the progress callback.
#include "vumo/platform/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace vumo::platform {

namespace {

struct TaskState : HttpTask {
  std::atomic<bool> cancelled{false};
  void cancel() override { cancelled = true; }
};

struct Transfer {
  std::string body;
  size_t limit = 0;
  bool tooLarge = false;
  const std::atomic<bool>* cancelled = nullptr;
};

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  const size_t room = transfer->limit + 1 - transfer->body.size();
  if (bytes > room) {
    transfer->body.append(data, room);
    transfer->tooLarge = true;
    return 0;  // stop: the answer is already too long
  }
  transfer->body.append(data, bytes);
  return bytes;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancelled->load() ? 1 : 0;
}

ErrorRef urlError(CURLcode code, bool cancelled) {
  int64_t nsCode = -1;
  std::string text = curl_easy_strerror(code);
  if (cancelled) {
    nsCode = -999, text = "cancelled";
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    nsCode = -1001, text = "The request timed out.";
  } else if (code == CURLE_COULDNT_CONNECT) {
    nsCode = -1004, text = "Could not connect to the server.";
  } else if (code == CURLE_COULDNT_RESOLVE_HOST) {
    nsCode = -1003, text = "A server with the specified hostname could not be found.";
  } else if (code == CURLE_GOT_NOTHING || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR) {
    nsCode = -1005, text = "The network connection was lost.";
  } else if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
    nsCode = -1000, text = "unsupported URL";
  }
  return makeError(kUrlErrorDomain, nsCode, {{kLocalizedDescriptionKey, text}});
}

void run(const HttpGetRequest& request, const std::shared_ptr<TaskState>& state,
         const std::function<void(HttpResult)>& completion) {
  HttpResult result;
  CURL* curl = curl_easy_init();
  if (!curl) {
    result.error = urlError(CURLE_FAILED_INIT, false);
    completion(std::move(result));
    return;
  }
  Transfer transfer;
  transfer.limit = request.maxBodyBytes;
  transfer.cancelled = &state->cancelled;
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  if (!request.useProxy) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeoutSeconds * 1000));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.tooLarge)) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    result.isHttpResponse = status > 0;
    result.status = status;
    result.body = std::move(transfer.body);
    result.bodyTooLarge = transfer.tooLarge;
  } else {
    result.error = urlError(code, state->cancelled.load());
  }
  curl_easy_cleanup(curl);
  completion(std::move(result));
}

}  // namespace

std::shared_ptr<HttpTask> startHttpGet(HttpGetRequest request,
                                       std::function<void(HttpResult)> completion) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto state = std::make_shared<TaskState>();
  std::thread([request = std::move(request), state, completion = std::move(completion)] {
    run(request, state, completion);
  }).detach();
  return state;
}

}  // namespace vumo::platform
