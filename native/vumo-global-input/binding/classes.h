// The two classes that JavaScript constructs, and the pump threads behind them.
#pragma once

#include <functional>

#include "tapline/channel.h"
#include "vumo/napi/napi.h"

namespace vumo::global_input {

void defineRecording(Napi::Env env, Napi::Object exports);
void defineHotkeyBinding(Napi::Env env, Napi::Object exports);

// Starts `body` on a new unnamed thread; failing to start one is fatal. The thread is joined
// before `env`'s clean-up returns, since this addon may be unloaded with `env`: `ended`
// disconnects when that clean-up begins, and `body` returns soon after.
void startPump(napi_env env, std::function<void(tapline::Receiver<tapline::Signal> ended)> body);

}  // namespace vumo::global_input
