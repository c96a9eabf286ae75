/*
 * Keeps a list of reset callbacks that static ResetRegistrar objects add as they are constructed,
 * and resetDesktop runs them in the order they were registered.
 */
#include "vumo/platform/sim_control.h"

#include <mutex>
#include <vector>

namespace vumo::platform::sim {
namespace {

std::vector<std::function<void()>>& resets() {
  static auto* list = new std::vector<std::function<void()>>();
  return *list;
}

}  // namespace

ResetRegistrar::ResetRegistrar(std::function<void()> reset) {
  resets().push_back(std::move(reset));
}

void resetDesktop() {
  for (auto& reset : resets()) reset();
}

}  // namespace vumo::platform::sim
