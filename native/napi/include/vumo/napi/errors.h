// Errors at the JavaScript boundary: every addon throws and rejects through these so that
// codes and texts read the same across all of them.
#pragma once

#include <string>
#include <string_view>

#include "vumo/napi/napi_base.h"

namespace vumo::napi {

// The Node-API status as the name JavaScript sees in `code` ("InvalidArg", "NumberExpected", ...).
const char* statusName(napi_status status);

// "<system description> (os error N)", the display text of an operating-system error.
std::string osErrorDisplay(int errnum);

// An Error whose `code` property is set (napi_create_error with a code).
Napi::Error errorWithCode(napi_env env, std::string_view message, std::string_view code);

// Throws an Error with the given code; never returns.
[[noreturn]] void throwError(napi_env env, std::string_view message,
                             std::string_view code = "GenericFailure");

// Throws `message` with the status name as code when `status` is not napi_ok.
void check(napi_env env, napi_status status, std::string_view message);

// The rejection of cancelled async work: message "AbortError", code "Cancelled",
// name "AbortError".
Napi::Error abortError(napi_env env);

// The message of the last failed Node-API call on this environment, or `fallback`.
std::string lastErrorMessage(napi_env env, std::string_view fallback);

}  // namespace vumo::napi
