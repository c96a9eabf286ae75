// Notification authorization: asks the notification center and hands the answer to whatever
// settles the caller's Promise, at most once per call, from the center's thread.
#pragma once

#include <cstdint>
#include <functional>

namespace vumo::darwin {

// Indexes of the `AuthorizationStatus` values, in their order.
enum class AuthorizationStatus { NotDetermined, Denied, Authorized, Provisional, Unknown };
const char* authorizationStatusValue(AuthorizationStatus status);
// The framework's status as a value: 0 to 3 as they are, 4 (ephemeral) and above unknown.
AuthorizationStatus authorizationStatusFromFramework(int64_t status);

const char* authorizationRequestResultValue(bool granted);

// Each settles once, from any thread: at once without a bundle identifier, otherwise from
// the center's completion; a second completion is dropped.
void requestAuthorization(std::function<void(bool granted)> settle);
void getAuthorizationStatus(std::function<void(AuthorizationStatus status)> settle);

}  // namespace vumo::darwin
