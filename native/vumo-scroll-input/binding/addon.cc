// vumo-scroll-input: the JavaScript face of pointer and scroll synthesis.
#include "../src/scroll_input.h"
#include "vumo/napi/napi.h"

namespace {

using namespace vumo::napi;
using namespace vumo_scroll_input;

Napi::Value movePointer(const Napi::CallbackInfo& info) {
  OptionObject options(info[0], "PointerMoveOptions");
  PointerMoveOptions move;
  move.x = options.required<double>("x");
  move.y = options.required<double>("y");
  move.scaleFactor = options.required<double>("scaleFactor");
  return Napi::Boolean::New(info.Env(), move_pointer(move));
}

Napi::Value postScrollWheel(const Napi::CallbackInfo& info) {
  OptionObject options(info[0], "ScrollWheelOptions");
  ScrollWheelOptions scroll;
  scroll.x = options.required<double>("x");
  scroll.y = options.required<double>("y");
  scroll.lines = options.required<int32_t>("lines");
  // Accepted for the host's convenience; the window it names is never touched.
  (void)options.optional<BufferView>("excludeHandle");
  return Napi::Boolean::New(info.Env(), post_scroll_wheel(scroll));
}

Napi::Value restoreScrollOverlay(const Napi::CallbackInfo& info) {
  (void)convert<BufferView>(info[0]);
  return Napi::Boolean::New(info.Env(), true);
}

Napi::Value isScrollInputAvailable(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), is_scroll_input_available());
}

void init(Napi::Env env, Napi::Object exports) {
  exportFunction(env, exports, "movePointer", "move_pointer", movePointer);
  exportFunction(env, exports, "postScrollWheel", "post_scroll_wheel", postScrollWheel);
  exportFunction(env, exports, "restoreScrollOverlay", "restore_scroll_overlay",
                 restoreScrollOverlay);
  exportFunction(env, exports, "isScrollInputAvailable", "is_scroll_input_available",
                 isScrollInputAvailable);
}

}  // namespace

VUMO_NAPI_MODULE(init)
