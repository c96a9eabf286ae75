// The share extension's entry: the host makes the view controller and hands it each request.
#include "vumo/platform/share_host.h"
#include "vumo_pell_share_view_controller.h"

int main(int argc, char** argv) {
  vumo::platform::extensionMain(argc, argv, [] {
    return std::static_pointer_cast<vumo::platform::ExtensionPrincipal>(
        vumo::share::VumoPellShareViewController::create());
  });
}
