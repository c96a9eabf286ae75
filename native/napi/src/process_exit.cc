/*
 * Adds a native function as a listener of the process's 'exit' event by calling process.on("exit",
 * fn) through the global process object. If any step of that lookup or call fails, the pending
 * exception is cleared and the function is still returned.
 */
#include "process_exit.h"

namespace vumo::napi::detail {

napi_value onProcessExit(napi_env env, const char* name, napi_callback callback, void* data) {
  napi_value listener = nullptr;
  if (napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, data, &listener) != napi_ok) {
    return nullptr;
  }
  napi_value global = nullptr;
  napi_value process = nullptr;
  napi_value on = nullptr;
  napi_value args[2] = {nullptr, listener};
  napi_value ignored = nullptr;
  if (napi_get_global(env, &global) != napi_ok ||
      napi_get_named_property(env, global, "process", &process) != napi_ok ||
      napi_get_named_property(env, process, "on", &on) != napi_ok ||
      napi_create_string_utf8(env, "exit", NAPI_AUTO_LENGTH, &args[0]) != napi_ok ||
      napi_call_function(env, process, on, 2, args, &ignored) != napi_ok) {
    // The listener is returned even here, so the caller can tie its data's life to it.
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_get_and_clear_last_exception(env, &ignored);
    }
  }
  return listener;
}

}  // namespace vumo::napi::detail
