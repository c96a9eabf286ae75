// The host's 'exit' event, which the process's exit emits before it joins the host's worker pool
// and its threads, and before any clean-up hook runs.
#pragma once

#include <node_api.h>

namespace vumo::napi::detail {

// Adds a function `name` that calls `callback` with `data` as a listener of the process's
// 'exit' event, and returns it, so that the caller may tie `data`'s life to it. Without a process
// object (an embedder may have none) the function is still returned, and no exception stays
// pending; null when the function could not be made.
napi_value onProcessExit(napi_env env, const char* name, napi_callback callback, void* data);

}  // namespace vumo::napi::detail
