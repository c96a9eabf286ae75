// Binds the platform's main queue to the host's event loop.
#pragma once

#include "vumo/napi/napi_base.h"

namespace vumo::napi {

// Call at registration. In the environment of the process's main thread this installs an
// unreferenced async handle that runs the main queue's tasks on the JavaScript thread; other
// environments (worker threads) leave the queue alone. The host's 'exit' event and environment
// clean-up unbind the queue, which wakes any thread still waiting on a synchronous hop.
void bindMainQueue(Napi::Env env);

}  // namespace vumo::napi
