// HTTP GET requests run on the platform's global queue, where the completion is called once; a
// task can be cancelled from any thread. Transport failures are error records in
// NSURLErrorDomain; a task that cannot be started (no thread for it) fails as one, with its
// completion called at once on the calling thread.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "vumo/platform/error_record.h"

namespace vumo::platform {

inline constexpr const char* kUrlErrorDomain = "NSURLErrorDomain";

struct HttpGetRequest {
  std::string url;
  double timeoutSeconds = 60;  // whole request
  // The body is read up to one byte past this; a longer body is reported as too large.
  size_t maxBodyBytes = std::numeric_limits<size_t>::max() - 1;
  bool followRedirects = false;  // a redirect answer is then the response
  bool useProxy = false;         // no proxy from the environment unless asked
};

struct HttpResult {
  ErrorRef error;  // set on transport failure or cancellation
  bool isHttpResponse = false;
  long status = 0;
  std::string body;
  bool bodyTooLarge = false;
};

class HttpTask {
 public:
  virtual ~HttpTask() = default;
  virtual void cancel() = 0;
};

// Starts the request; `completion` runs once, on the queue, even after cancel().
std::shared_ptr<HttpTask> startHttpGet(HttpGetRequest request,
                                       std::function<void(HttpResult)> completion);

}  // namespace vumo::platform
