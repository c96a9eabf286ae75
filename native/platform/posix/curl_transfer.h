// One libcurl transfer as both HTTP clients of the layer run it: the easy handle with its options,
// the header list, the body read up to a limit, and cancellation through a flag. The caller runs
// the handle (on its own thread or in a multi handle) and reads the outcome.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vumo::platform::curl {

// Once per process, before any other libcurl call.
void initializeOnce();

enum class Proxy {
  kNone,                       // never a proxy
  kEnvironment,                // the proxies the environment names
  kEnvironmentExceptLoopback,  // those, but never for this machine
};

struct TransferOptions {
  std::string url;
  std::string method = "GET";
  std::string body;                  // sent with any method but GET
  std::vector<std::string> headers;  // whole header lines ("Name: value")
  bool followRedirects = false;
  bool webOnly = false;  // http and https only, at most 16 redirects
  bool acceptAnyEncoding = false;
  Proxy proxy = Proxy::kNone;
  double idleTimeoutSeconds = 0;   // connecting, and going without progress; 0: no limit
  double totalTimeoutSeconds = 0;  // the whole transfer; 0: no limit
  // The body is read up to one byte past this; a longer body stops the transfer as too large.
  size_t maxBodyBytes = std::numeric_limits<size_t>::max() - 1;
  const std::atomic<bool>* cancelled = nullptr;  // set: the transfer stops
};

class Transfer {
 public:
  // Null when libcurl cannot make the handle.
  static std::unique_ptr<Transfer> create(TransferOptions options);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  CURL* handle() const { return easy_; }
  // Whether a transfer that ended with `code` brought a response (a body cut at the limit does).
  bool answered(CURLcode code) const {
    return code == CURLE_OK || (code == CURLE_WRITE_ERROR && bodyTooLarge_);
  }
  long status() const;
  std::string takeBody() { return std::move(body_); }
  bool bodyTooLarge() const { return bodyTooLarge_; }

 private:
  explicit Transfer(TransferOptions options) : options_(std::move(options)) {}
  bool configure();
  static size_t onData(char* data, size_t size, size_t count, void* user);
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  TransferOptions options_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_;
  bool bodyTooLarge_ = false;
};

struct UrlError {
  int64_t code;
  std::string description;
};

// The URL-loading error both clients give for a failure of the connection itself (time-out, host
// not found, refused, lost); none for the others, which each client words itself.
std::optional<UrlError> connectionError(CURLcode code);

}  // namespace vumo::platform::curl
