// vumo-keyboard-environment: the recommended default hotkey for the user's keyboard.
#include "../src/default_hotkey.h"
#include "vumo/napi/napi.h"

namespace {

using namespace vumo::napi;

// The result is computed afresh on each call, so it follows changes to the enabled layouts or the
// keyboard.
Napi::Value evaluate(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), vumo_keyboard_environment::evaluate());
}

void init(Napi::Env env, Napi::Object exports) {
  exportFunction(env, exports, "evaluate", "evaluate", evaluate);
  // The enum's values are the same constants that evaluate returns, so a result compares equal to
  // a DefaultHotkey member.
  defineStringEnum(env, exports, "DefaultHotkey",
                   {{"AltRight", vumo_keyboard_environment::kAltRight},
                    {"AltSpace", vumo_keyboard_environment::kAltSpace}});
}

}  // namespace

VUMO_NAPI_MODULE(init)
