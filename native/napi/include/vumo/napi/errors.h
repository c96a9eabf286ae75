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

// The message and `code` of an Error, made with the C API alone so that it works while the
// environment is going away (nullptr when even that is refused).
napi_value createError(napi_env env, std::string_view message, std::string_view code);

// The text of the exception being handled: what() of a std::exception, a fixed text otherwise.
// Call only inside a catch block.
std::string currentExceptionText() noexcept;

// The JavaScript error of the exception being handled: a Napi::Error's own value, any other
// exception as GenericFailure with its text; nullptr when none can be made. Call only inside a
// catch block.
napi_value currentExceptionValue(napi_env env) noexcept;

// Makes the exception being handled pending in JavaScript. While the environment is going away
// nothing can take it and it is dropped: no C++ exception ever leaves a Node-API callback. Call
// only inside a catch block.
void throwCurrentException(napi_env env) noexcept;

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
