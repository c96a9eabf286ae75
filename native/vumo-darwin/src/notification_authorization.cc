/*
 * Bridges notification-center authorization requests and status queries to caller callbacks, and
 * maps framework statuses to the string values callers report. Each asynchronous call moves its
 * callback into a shared PendingCell. The completion lambda holds the cell, locks its mutex, takes
 * the callback out and calls it, so a repeated completion finds the cell empty and returns.
 * Without a main bundle identifier, both calls settle synchronously on the caller's thread and
 * never ask the center.
 */
#include "notification_authorization.h"

#include <memory>
#include <mutex>
#include <optional>

#include "vumo/platform/notification_center.h"

namespace vumo::darwin {
namespace {

namespace p = vumo::platform;

// Badge, sound and alert.
constexpr uint64_t kAuthorizationOptions = 1 | 2 | 4;

// The settle function of one call, taken out by the first completion.
template <class Settle>
struct PendingCell {
  // Serializes completions that may arrive at the same time from the center's threads.
  std::mutex mutex;
  std::optional<Settle> settle;
};

}  // namespace

const char* authorizationStatusValue(AuthorizationStatus status) {
  switch (status) {
    case AuthorizationStatus::NotDetermined:
      return "notDetermined";
    case AuthorizationStatus::Denied:
      return "denied";
    case AuthorizationStatus::Authorized:
      return "authorized";
    case AuthorizationStatus::Provisional:
      return "provisional";
    case AuthorizationStatus::Unknown:
      return "unknown";
  }
  // Reached only for a value outside the enumerators, such as one produced by a cast.
  return "unknown";
}

AuthorizationStatus authorizationStatusFromFramework(int64_t status) {
  uint64_t value = static_cast<uint64_t>(status);
  // The signed-to-unsigned cast turns negatives into huge values, so -1 clamps to 4 (Unknown) just
  // as 99 does, while 2 stays Authorized. The enumerator order must match the framework's 0 to 3.
  return static_cast<AuthorizationStatus>(value < 4 ? value : 4);
}

const char* authorizationRequestResultValue(bool granted) { return granted ? "granted" : "denied"; }

void requestAuthorization(std::function<void(bool granted)> settle) {
  if (!p::mainBundleIdentifier()) {
    settle(false);
    return;
  }
  using Settle = std::function<void(bool)>;
  // The shared_ptr keeps the cell alive for as long as any copy of the completion exists, well
  // after this function has returned.
  auto cell = std::make_shared<PendingCell<Settle>>();
  cell->settle = std::move(settle);
  // An error of the request reads as a refusal.
  p::requestNotificationAuthorization(kAuthorizationOptions, [cell](bool granted, bool) {
    std::lock_guard<std::mutex> lock(cell->mutex);
    if (!cell->settle) return;
    // Moving the callback out and resetting it under the lock makes any later completion see an
    // empty cell. The callback itself runs with the lock held.
    Settle settle = std::move(*cell->settle);
    cell->settle.reset();
    settle(granted);
  });
}

void getAuthorizationStatus(std::function<void(AuthorizationStatus status)> settle) {
  if (!p::mainBundleIdentifier()) {
    settle(AuthorizationStatus::Unknown);
    return;
  }
  using Settle = std::function<void(AuthorizationStatus)>;
  auto cell = std::make_shared<PendingCell<Settle>>();
  cell->settle = std::move(settle);
  p::getNotificationSettings([cell](int64_t status) {
    std::lock_guard<std::mutex> lock(cell->mutex);
    if (!cell->settle) return;
    Settle settle = std::move(*cell->settle);
    cell->settle.reset();
    settle(authorizationStatusFromFramework(status));
  });
}

}  // namespace vumo::darwin
