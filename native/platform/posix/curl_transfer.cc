/*
 * Implements Transfer: create() sets up libcurl for the process, then configure() turns the
 * TransferOptions into settings on a fresh easy handle. While the caller runs that handle, onData
 * collects the body into body_ up to the limit and onProgress polls the cancel flag. Afterwards
 * status() reads the response code, takeBody() hands over the body, and the destructor frees the
 * header list and the handle. connectionError maps the connection-level libcurl failures to
 * URL-loading errors.
 */
#include "curl_transfer.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace vumo::platform::curl {

// call_once runs curl_global_init a single time even when several threads create their first
// transfers at once.
void initializeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::unique_ptr<Transfer> Transfer::create(TransferOptions options) {
  initializeOnce();
  std::unique_ptr<Transfer> transfer(new Transfer(std::move(options)));
  // configure() runs on the heap object, so the `this` given to libcurl as callback data stays
  // valid for the Transfer's whole life; a failed easy init yields null.
  if (!transfer->configure()) return nullptr;
  return transfer;
}

Transfer::~Transfer() {
  if (headers_) curl_slist_free_all(headers_);
  if (easy_) curl_easy_cleanup(easy_);
}

bool Transfer::configure() {
  easy_ = curl_easy_init();
  if (!easy_) return false;
  const TransferOptions& o = options_;
  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_URL, o.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which a transfer run on a worker thread
  // needs.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (o.webOnly) {
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, o.followRedirects ? 1L : 0L);
  if (o.webOnly) curl_easy_setopt(e, CURLOPT_MAXREDIRS, 16L);
  // An empty string makes libcurl offer every encoding it supports and decode the reply itself.
  if (o.acceptAnyEncoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  switch (o.proxy) {
    case Proxy::kNone:
      // An empty proxy string turns proxies off, including any named by environment variables.
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      break;
    case Proxy::kEnvironment:
      break;
    case Proxy::kEnvironmentExceptLoopback:
      curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
      break;
  }
  if (o.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (o.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, o.method.c_str());
    }
    // Every non-GET method sends the body, custom ones too. The size is given explicitly, so a
    // body holding zero bytes goes out whole. POSTFIELDS points into options_.body, which lives as
    // long as the Transfer.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, o.body.data());
  }
  // headers_ is owned here and freed in the destructor.
  for (const std::string& line : o.headers) headers_ = curl_slist_append(headers_, line.c_str());
  if (headers_) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);

  if (o.idleTimeoutSeconds > 0) {
    // For example, 2.5 seconds gives a 2500 ms connect limit. The transfer is also aborted when it
    // moves less than 1 byte per second for ceil(2.5) = 3 seconds.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.idleTimeoutSeconds * 1000));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::ceil(o.idleTimeoutSeconds)));
  }
  if (o.totalTimeoutSeconds > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.totalTimeoutSeconds * 1000));
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  if (o.cancelled) {
    // libcurl calls the progress function only when NOPROGRESS is 0, so both are set only when a
    // cancel flag exists.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
  }
  return true;
}

size_t Transfer::onData(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  // With maxBodyBytes 10 and 8 bytes held, room is 3: a 5-byte chunk stores 3, the body reaches
  // 11, the flag is set, and returning 0 ends the transfer with CURLE_WRITE_ERROR, which
  // answered() still counts as a response. The default limit of max-1 keeps the +1 from
  // overflowing.
  const size_t room = transfer->options_.maxBodyBytes + 1 - transfer->body_.size();
  transfer->body_.append(data, std::min(bytes, room));
  if (transfer->body_.size() > transfer->options_.maxBodyBytes) {
    transfer->bodyTooLarge_ = true;
    return 0;  // stop: the answer is already too long
  }
  return bytes;
}

int Transfer::onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes libcurl abort the transfer.
  return static_cast<Transfer*>(user)->options_.cancelled->load() ? 1 : 0;
}

long Transfer::status() const {
  // Stays 0 when no response arrived.
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::optional<UrlError> connectionError(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return UrlError{-1001, "The request timed out."};
    case CURLE_COULDNT_RESOLVE_HOST:
      return UrlError{-1003, "A server with the specified hostname could not be found."};
    case CURLE_COULDNT_CONNECT:
      return UrlError{-1004, "Could not connect to the server."};
    case CURLE_GOT_NOTHING:
    // Three send and receive failures share one lost-connection error; every other code gives
    // none.
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return UrlError{-1005, "The network connection was lost."};
    default:
      return std::nullopt;
  }
}

}  // namespace vumo::platform::curl
