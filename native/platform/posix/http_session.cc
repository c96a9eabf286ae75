#include "vumo/platform/http_session.h"

#include <curl/curl.h>

#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace vumo::platform {
namespace {

void initializeCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpError errorFor(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return {-1001, "The request timed out."};
    case CURLE_COULDNT_RESOLVE_HOST:
      return {-1003, "A server with the specified hostname could not be found."};
    case CURLE_COULDNT_CONNECT:
      return {-1004, "Could not connect to the server."};
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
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

size_t appendBody(char* data, size_t size, size_t count, void* userdata) {
  static_cast<std::string*>(userdata)->append(data, size * count);
  return size * count;
}

struct Task {
  HttpRequest request;
  HttpCompletion completion;
  HttpResponse response;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;

  ~Task() {
    if (headers) curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
  }
};

}  // namespace

struct HttpSession::Impl {
  HttpSessionConfiguration configuration;
  CURLM* multi = nullptr;
  std::mutex mutex;
  std::deque<std::unique_ptr<Task>> queued;
  bool stopping = false;
  std::map<CURL*, std::unique_ptr<Task>> running;
  std::thread worker;

  bool configure(Task& task) {
    const HttpRequest& r = task.request;
    task.easy = curl_easy_init();
    if (!task.easy) return false;
    CURL* e = task.easy;
    // Test runs may route a remote origin to a loopback collector (never elsewhere).
    const std::string url = routedHttpUrl(r.url);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 16L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    // Proxies from the environment serve remote hosts only, never this machine.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    if (r.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      if (r.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
      } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      }
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
    }
    for (const auto& [name, value] : r.headers) {
      task.headers = curl_slist_append(task.headers, (name + ": " + value).c_str());
    }
    // No waiting for a "100 Continue" before sending a body.
    task.headers = curl_slist_append(task.headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, task.headers);

    double idle = std::min(r.timeoutInterval, configuration.timeoutIntervalForRequest);
    if (idle > 0) {
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(idle * 1000));
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::ceil(idle)));
    }
    if (configuration.timeoutIntervalForResource > 0) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(configuration.timeoutIntervalForResource * 1000));
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &task.response.body);
    return true;
  }

  static void complete(Task& task, const std::optional<HttpError>& error) {
    if (task.completion) task.completion(error, task.response);
  }

  void run() {
    for (;;) {
      std::deque<std::unique_ptr<Task>> fresh;
      bool stop;
      {
        std::lock_guard<std::mutex> lock(mutex);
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
        if (queued.empty()) return;
        continue;
      }
      for (auto& task : fresh) {
        if (!configure(*task) || curl_multi_add_handle(multi, task->easy) != CURLM_OK) {
          complete(*task, HttpError{-1, "the request could not be created"});
          continue;
        }
        CURL* easy = task->easy;
        running.emplace(easy, std::move(task));
      }
      int active = 0;
      curl_multi_perform(multi, &active);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto it = running.find(message->easy_handle);
        if (it == running.end()) continue;
        std::unique_ptr<Task> task = std::move(it->second);
        running.erase(it);
        curl_multi_remove_handle(multi, task->easy);
        CURLcode result = message->data.result;
        if (result == CURLE_OK) {
          long status = 0;
          curl_easy_getinfo(task->easy, CURLINFO_RESPONSE_CODE, &status);
          task->response.statusCode = status;
          complete(*task, std::nullopt);
        } else {
          complete(*task, errorFor(result));
        }
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
};

HttpSession::HttpSession(HttpSessionConfiguration configuration) : impl_(new Impl) {
  initializeCurl();
  impl_->configuration = configuration;
  impl_->multi = curl_multi_init();
  impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
}

HttpSession::~HttpSession() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  curl_multi_wakeup(impl_->multi);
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
  bool stopping;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    stopping = impl_->stopping;
    if (!stopping) impl_->queued.push_back(std::move(task));
  }
  if (stopping) {
    Impl::complete(*task, kCancelled);
    return;
  }
  curl_multi_wakeup(impl_->multi);
}

bool isValidAbsoluteUrl(const std::string& url) {
  initializeCurl();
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
