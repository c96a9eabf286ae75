// The two classes that JavaScript constructs, and the pump threads behind them.
#pragma once

#include <functional>

#include "vumo/napi/napi.h"

namespace vumo::global_input {

void defineRecording(Napi::Env env, Napi::Object exports);
void defineHotkeyBinding(Napi::Env env, Napi::Object exports);

// Starts `body` on a new unnamed thread and lets it go; failing to start one is fatal.
void startDetached(std::function<void()> body);

}  // namespace vumo::global_input
