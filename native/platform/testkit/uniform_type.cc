// Test kit: content-type queries.
#include "vumo/platform/uniform_type.h"

#include "testkit.h"

namespace vumo::testkit {
namespace {

namespace p = vumo::platform;
using napi::convert;

// failContentTypeQueries(description | null)
Napi::Value failContentTypeQueries(const Napi::CallbackInfo& info) {
  std::optional<p::ItemError> error;
  if (!info[0].IsNull() && !info[0].IsUndefined()) {
    // Null or undefined passes an empty optional; any other value must convert to a string, which
    // becomes the description of an ItemError with the fixed code 256.
    error = p::ItemError{256, convert<std::string>(info[0])};
  }
  p::sim::failContentTypeQueries(error);
  return info.Env().Undefined();
}

Registrar registrar([](Napi::Env env, Napi::Object exports) {
  napi::exportFunction(env, exports, "failContentTypeQueries", "fail_content_type_queries",
                       failContentTypeQueries);
});

}  // namespace
}  // namespace vumo::testkit
