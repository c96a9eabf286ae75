/*
 * Runs HTTP requests asynchronously on one worker thread that drives a libcurl multi handle.
 * startDataTask appends tasks to a mutex-guarded queue and wakes the worker. The worker moves them
 * into a map keyed by easy handle, performs, and polls for up to a second. Each completion is
 * called on the worker thread with either a status code or a URL-style error. Destruction sets
 * stopping, after which queued and running tasks complete as cancelled. If the worker could not
 * start, every task fails at once with the stored error.
 */
#include "vumo/platform/http_session.h"

#include <errno.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "curl_transfer.h"
#include "vumo/platform/os_error.h"

namespace vumo::platform {
namespace {

// Size overrun is checked first, so a body cut off at maxBodyBytes reports -1103 whatever curl
// code ended it. Connection losses come next, then the switch.
HttpError errorFor(CURLcode code, const curl::Transfer& transfer) {
  if (transfer.bodyTooLarge()) return {-1103, "resource exceeds maximum size"};
  if (auto lost = curl::connectionError(code)) return {lost->code, lost->description};
  switch (code) {
    case CURLE_PARTIAL_FILE:
      return {-1005, "The network connection was lost."};
    case CURLE_URL_MALFORMAT:
      return {-1000, "bad URL"};
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {-1002, "unsupported URL"};
    case CURLE_TOO_MANY_REDIRECTS:
      return {-1007, "too many HTTP redirects"};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return {-1200,
              "An SSL error has occurred and a secure connection to the server cannot be made."};
    default:
      return {-1, curl_easy_strerror(code)};
  }
}

const HttpError kCancelled{-999, "cancelled"};

struct Task {
  HttpRequest request;
  HttpCompletion completion;
  HttpResponse response;
  std::unique_ptr<curl::Transfer> transfer;
};

}  // namespace

struct HttpSession::Impl {
  HttpSessionConfiguration configuration;
  CURLM* multi = nullptr;
  std::mutex mutex;
  std::deque<std::unique_ptr<Task>> queued;
  bool stopping = false;
  // Only the worker thread touches this map, which is why it sits outside the mutex.
  std::map<CURL*, std::unique_ptr<Task>> running;
  std::thread worker;
  // Why the session has no worker, when its thread could not be started: every task fails so.
  std::optional<HttpError> unavailable;

  // Keeps exceptions from building options out of the worker loop. A false result sends the task
  // to the "could not be created" completion.
  bool configure(Task& task) noexcept {
    try {
      return configureTransfer(task);
    } catch (...) {
      return false;  // no memory for the transfer: the request could not be created
    }
  }

  bool configureTransfer(Task& task) {
    // The transfer keeps what it sends; the request is not needed after this.
    HttpRequest& r = task.request;
    curl::TransferOptions options{
        // Test runs may route a remote origin to a loopback collector (never elsewhere).
        .url = routedHttpUrl(r.url),
        .method = std::move(r.method),
        .body = std::move(r.body),
        .followRedirects = true,
        .webOnly = true,
        .acceptAnyEncoding = true,
        // Proxies from the environment serve remote hosts only, never this machine.
        .proxy = curl::Proxy::kEnvironmentExceptLoopback,
        .idleTimeoutSeconds = std::min(r.timeoutInterval, configuration.timeoutIntervalForRequest),
        .totalTimeoutSeconds = configuration.timeoutIntervalForResource,
        .maxBodyBytes = configuration.maxBodyBytes,
    };
    // Each header goes out as "name: value".
    for (const auto& [name, value] : r.headers) options.headers.push_back(name + ": " + value);
    // No waiting for a "100 Continue" before sending a body.
    options.headers.push_back("Expect:");
    task.transfer = curl::Transfer::create(std::move(options));
    return task.transfer != nullptr;
  }

  static void complete(Task& task, const std::optional<HttpError>& error) noexcept {
    try {
      // The body is moved out of the transfer just before the callback. An absent error means
      // success with statusCode already set.
      if (task.transfer) task.response.body = task.transfer->takeBody();
      if (task.completion) task.completion(error, task.response);
    } catch (...) {
      // A completion that fails has only itself to tell; the session goes on.
    }
  }

  void run() {
    for (;;) {
      std::deque<std::unique_ptr<Task>> fresh;
      bool stop;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Swapping takes the whole queue in one step, so callers wait only for the swap and not
        // while transfers are configured.
        fresh.swap(queued);
        stop = stopping;
      }
      if (stop) {
        for (auto& task : fresh) complete(*task, kCancelled);
        for (auto& [easy, task] : running) {
          curl_multi_remove_handle(multi, easy);
          complete(*task, kCancelled);
        }
        running.clear();
        std::lock_guard<std::mutex> lock(mutex);
        // Completions run during cancellation may start new tasks. The loop therefore returns only
        // once the queue, checked under the lock, is empty.
        if (queued.empty()) return;
        continue;
      }
      for (auto& task : fresh) {
        if (!configure(*task) ||
            curl_multi_add_handle(multi, task->transfer->handle()) != CURLM_OK) {
          complete(*task, HttpError{-1, "the request could not be created"});
          continue;
        }
        CURL* easy = task->transfer->handle();
        try {
          running.emplace(easy, std::move(task));
        } catch (...) {
          // The handle is removed from the multi again so curl does not drive a transfer the map
          // does not track.
          curl_multi_remove_handle(multi, easy);
          complete(*task, HttpError{-1, "the request could not be created"});
        }
      }
      int active = 0;
      // The active count is not used; finished transfers are found through curl_multi_info_read
      // instead.
      curl_multi_perform(multi, &active);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto it = running.find(message->easy_handle);
        if (it == running.end()) continue;
        // The task leaves the map before its completion runs.
        std::unique_ptr<Task> task = std::move(it->second);
        running.erase(it);
        curl_multi_remove_handle(multi, task->transfer->handle());
        CURLcode result = message->data.result;
        if (result == CURLE_OK) {
          task->response.statusCode = task->transfer->status();
          complete(*task, std::nullopt);
        } else {
          complete(*task, errorFor(result, *task->transfer));
        }
      }
      // Sleeps for up to 1000 ms, or until curl_multi_wakeup from startDataTask or the destructor.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
};

HttpSession::HttpSession(HttpSessionConfiguration configuration) : impl_(new Impl) {
  curl::initializeOnce();
  impl_->configuration = configuration;
  impl_->multi = curl_multi_init();
  try {
    impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
  } catch (const std::system_error& error) {
    // The failure is stored rather than thrown, so construction succeeds and later tasks fail with
    // this message.
    impl_->unavailable = HttpError{-1, error.code().message()};
  } catch (const std::bad_alloc&) {
    impl_->unavailable = HttpError{-1, osErrorDescription(ENOMEM)};
  }
}

HttpSession::~HttpSession() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  // Wakes the worker out of its poll so it sees stopping without waiting up to a second.
  curl_multi_wakeup(impl_->multi);
  if (!impl_->worker.joinable()) {
    curl_multi_cleanup(impl_->multi);
    return;
  }
  // Joining a thread from itself throws resource_deadlock_would_occur, so the destructor takes the
  // detach path instead.
  if (impl_->worker.get_id() == std::this_thread::get_id()) {
    // Released from one of its own completions: the queue finishes on its own.
    impl_->worker.detach();
    impl_.release();  // the detached thread still uses it; reclaimed at process exit
    return;
  }
  impl_->worker.join();
  curl_multi_cleanup(impl_->multi);
}

void HttpSession::startDataTask(HttpRequest request, HttpCompletion completion) {
  auto task = std::make_unique<Task>();
  task->request = std::move(request);
  task->completion = std::move(completion);
  if (impl_->unavailable) {
    // Without a worker, the completion runs synchronously on the caller's thread.
    Impl::complete(*task, impl_->unavailable);
    return;
  }
  bool stopping;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    stopping = impl_->stopping;
    // Reading stopping and pushing happen under one lock, so a task is either seen by the worker's
    // final empty check or cancelled below, never left queued after the worker exits.
    if (!stopping) impl_->queued.push_back(std::move(task));
  }
  if (stopping) {
    Impl::complete(*task, kCancelled);
    return;
  }
  curl_multi_wakeup(impl_->multi);
}

bool isValidAbsoluteUrl(const std::string& url) {
  curl::initializeOnce();
  CURLU* handle = curl_url();
  if (!handle) return false;
  bool valid = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  if (valid) {
    char* host = nullptr;
    valid = curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
    curl_free(host);
  }
  curl_url_cleanup(handle);
  return valid;
}

}  // namespace vumo::platform
