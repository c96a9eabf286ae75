// Control of the simulated desktop for tests: each facility registers how to return to the
// idle desktop, and resetDesktop() does all of them.
#pragma once

#include <functional>

namespace vumo::platform::sim {

void resetDesktop();

struct ResetRegistrar {
  explicit ResetRegistrar(std::function<void()> reset);
};

}  // namespace vumo::platform::sim
