#include "vumo/napi/errors.h"

#include <algorithm>
#include <exception>

#include "vumo/platform/os_error.h"

namespace vumo::napi {

const char* statusName(napi_status status) {
  switch (status) {
    case napi_ok:
      return "Ok";
    case napi_invalid_arg:
      return "InvalidArg";
    case napi_object_expected:
      return "ObjectExpected";
    case napi_string_expected:
      return "StringExpected";
    case napi_name_expected:
      return "NameExpected";
    case napi_function_expected:
      return "FunctionExpected";
    case napi_number_expected:
      return "NumberExpected";
    case napi_boolean_expected:
      return "BooleanExpected";
    case napi_array_expected:
      return "ArrayExpected";
    case napi_generic_failure:
      return "GenericFailure";
    case napi_pending_exception:
      return "PendingException";
    case napi_cancelled:
      return "Cancelled";
    case napi_escape_called_twice:
      return "EscapeCalledTwice";
    case napi_handle_scope_mismatch:
      return "HandleScopeMismatch";
    case napi_callback_scope_mismatch:
      return "CallbackScopeMismatch";
    case napi_queue_full:
      return "QueueFull";
    case napi_closing:
      return "Closing";
    case napi_bigint_expected:
      return "BigintExpected";
    case napi_date_expected:
      return "DateExpected";
    case napi_arraybuffer_expected:
      return "ArrayBufferExpected";
    case napi_detachable_arraybuffer_expected:
      return "DetachableArraybufferExpected";
    case napi_would_deadlock:
      return "WouldDeadlock";
    default:
      return "GenericFailure";
  }
}

std::string osErrorDisplay(int errnum) { return platform::osErrorDisplay(errnum); }

namespace {

// Texts up to this long are made in one piece.
constexpr size_t kStringPiece = size_t{1} << 20;

// A JavaScript string of UTF-8 text. A long one (a message naming a path from outside) is made
// of pieces that the engine joins without copying them, so that a long run of plain text in it
// stays one byte a character, instead of all of it being widened to two for the few characters
// beyond Latin-1 around it. Pieces end on character boundaries. They are joined by the engine's
// own string addition in a function made here, not by a method a script can replace or watch
// (String.prototype.concat): no script's code runs while an error is made.
bool createTextInPieces(napi_env env, std::string_view text, napi_value* out) {
  static constexpr std::string_view kJoin = "(function (a, b) { return a + b; })";
  napi_value source = nullptr;
  napi_value join = nullptr;
  napi_value undefined = nullptr;
  if (napi_create_string_utf8(env, kJoin.data(), kJoin.size(), &source) != napi_ok ||
      napi_run_script(env, source, &join) != napi_ok ||
      napi_get_undefined(env, &undefined) != napi_ok) {
    return false;
  }
  napi_value joined = nullptr;
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.size(), start + kStringPiece);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    napi_value piece = nullptr;
    if (napi_create_string_utf8(env, text.data() + start, end - start, &piece) != napi_ok) {
      return false;
    }
    if (joined == nullptr) {
      joined = piece;
    } else {
      napi_value args[2] = {joined, piece};
      if (napi_call_function(env, undefined, join, 2, args, &joined) != napi_ok) return false;
    }
    start = end;
  }
  napi_valuetype type = napi_undefined;
  if (joined == nullptr || napi_typeof(env, joined, &type) != napi_ok || type != napi_string) {
    return false;
  }
  *out = joined;
  return true;
}

napi_status createText(napi_env env, std::string_view text, napi_value* out) {
  if (text.size() > kStringPiece) {
    if (createTextInPieces(env, text, out)) return napi_ok;
    // Where no function may run now (the environment is going away), the text is made whole.
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_value ignored = nullptr;
      napi_get_and_clear_last_exception(env, &ignored);
    }
  }
  return napi_create_string_utf8(env, text.data(), text.size(), out);
}

}  // namespace

napi_value createError(napi_env env, std::string_view message, std::string_view code) {
  // A failed host call may have left its own exception pending; ours replaces it.
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
  napi_value codeValue = nullptr;
  napi_value messageValue = nullptr;
  napi_value error = nullptr;
  napi_create_string_utf8(env, code.data(), code.size(), &codeValue);
  createText(env, message, &messageValue);
  napi_create_error(env, codeValue, messageValue, &error);
  return error;
}

Napi::Error errorWithCode(napi_env env, std::string_view message, std::string_view code) {
  return Napi::Error(env, createError(env, message, code));
}

std::string currentExceptionText() noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& error) {
      return error.what();
    } catch (...) {
      return "unknown exception";
    }
  } catch (...) {
    // No memory even for the text: a short one needs none.
    return "out of memory";
  }
}

napi_value currentExceptionValue(napi_env env) noexcept {
  try {
    throw;
  } catch (const Napi::Error& error) {
    try {
      return error.Value();
    } catch (...) {
      return nullptr;  // its value is out of reach while the environment goes away
    }
  } catch (...) {
    return createError(env, currentExceptionText(), "GenericFailure");
  }
}

void throwCurrentException(napi_env env) noexcept {
  napi_value error = currentExceptionValue(env);
  if (error != nullptr) napi_throw(env, error);  // refused during teardown: dropped
}

void throwError(napi_env env, std::string_view message, std::string_view code) {
  throw errorWithCode(env, message, code);
}

void check(napi_env env, napi_status status, std::string_view message) {
  if (status != napi_ok) throwError(env, message, statusName(status));
}

Napi::Error abortError(napi_env env) {
  Napi::Error error = errorWithCode(env, "AbortError", "Cancelled");
  error.Set("name", Napi::String::New(env, "AbortError"));
  return error;
}

std::string lastErrorMessage(napi_env env, std::string_view fallback) {
  const napi_extended_error_info* info = nullptr;
  if (napi_get_last_error_info(env, &info) == napi_ok && info && info->error_message) {
    return info->error_message;
  }
  return std::string(fallback);
}

}  // namespace vumo::napi
