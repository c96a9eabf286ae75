// The test kit addon drives the simulated desktop from node tests. Each facility adds its own
// source file here with a static Registrar that puts its functions on the exports object.
#pragma once

#include "vumo/napi/napi.h"

namespace vumo::testkit {

using Installer = void (*)(Napi::Env env, Napi::Object exports);

struct Registrar {
  explicit Registrar(Installer installer);
};

}  // namespace vumo::testkit
