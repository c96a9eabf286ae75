// Test kit: application icons.
#include "vumo/platform/workspace_icons.h"

#include "testkit.h"

namespace vumo::testkit {
namespace {

namespace p = vumo::platform;
using napi::convert;

// setApplicationIcon(path, width, height, rgba)
Napi::Value setApplicationIcon(const Napi::CallbackInfo& info) {
  // The image is filled from the arguments in order: info[0] is the path, info[1] and info[2] the
  // width and height, info[3] the RGBA bytes.
  p::RgbaImage image;
  std::string path = convert<std::string>(info[0]);
  image.width = convert<int32_t>(info[1]);
  image.height = convert<int32_t>(info[2]);
  auto pixels = convert<napi::BufferView>(info[3]);
  // The bytes are copied out of the buffer view into the image's own vector, so the image no
  // longer refers to the script's buffer once this returns.
  image.pixels.assign(pixels.data, pixels.data + pixels.size);
  p::sim::setApplicationIcon(path, image);
  return info.Env().Undefined();
}

// Built at namespace scope: constructing this object hands the callback that exports the function,
// under a camel-case and a snake-case name, to the registrar.
Registrar registrar([](Napi::Env env, Napi::Object exports) {
  napi::exportFunction(env, exports, "setApplicationIcon", "set_application_icon",
                       setApplicationIcon);
});

}  // namespace
}  // namespace vumo::testkit
