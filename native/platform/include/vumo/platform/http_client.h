// HTTP GET requests run on a task's own thread, which calls the completion once; a task can be
// cancelled from any thread. Transport failures are error records in NSURLErrorDomain.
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

// Starts the request; `completion` runs once, on the task's thread, even after cancel().
std::shared_ptr<HttpTask> startHttpGet(HttpGetRequest request,
                                       std::function<void(HttpResult)> completion);

}  // namespace vumo::platform
