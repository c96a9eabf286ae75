/*
 * Gathers installers from static Registrar objects and runs each, in list order, when the module
 * initializes.
 */
#include <vector>

#include "testkit.h"

namespace vumo::testkit {
namespace {

std::vector<Installer>& installers() {
  // A function-local static exists on first use, so Registrars in other files can push during
  // static initialization.
  static std::vector<Installer> list;
  return list;
}

void init(Napi::Env env, Napi::Object exports) {
  for (Installer install : installers()) install(env, exports);
}

}  // namespace

Registrar::Registrar(Installer installer) { installers().push_back(installer); }

}  // namespace vumo::testkit

VUMO_NAPI_MODULE(vumo::testkit::init)
