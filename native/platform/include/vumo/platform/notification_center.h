// User-notification authorization of this application. Completions run on a thread of the
// notification center, never the caller's; the simulated center can answer once, twice or
// never, and can hold its answers until a test releases them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vumo::platform {

// The main bundle's identifier; none for a process that is not an application bundle.
std::optional<std::string> mainBundleIdentifier();

// `completion(granted, failed)`: `failed` when the request ended with an error.
void requestNotificationAuthorization(uint64_t options,
                                      std::function<void(bool granted, bool failed)> completion);
// `completion(authorizationStatus)` with the framework's raw status value.
void getNotificationSettings(std::function<void(int64_t authorizationStatus)> completion);

namespace sim {
// The simulated process has no bundle identifier until one is set.
void setMainBundleIdentifier(std::optional<std::string> identifier);
// The status that settings report (0 not determined at first).
void setNotificationAuthorizationStatus(int64_t status);
// How the user answers the next requests; a granted request makes the status authorized, a
// declined one denied; a failing one leaves it alone.
void setNotificationRequestAnswer(bool granted, bool fails);
// How many times each completion is called: 0 (never), 1 or 2.
void setNotificationCompletionCalls(int calls);
// While held, completions wait until released.
void holdNotificationCompletions(bool hold);
// Runs the held completions on a thread of the center; returns how many there were.
int releaseNotificationCompletions();
uint64_t lastNotificationRequestOptions();
// Waits until every completion handed to the center's threads has run.
void waitForNotificationCenterIdle();
}  // namespace sim

}  // namespace vumo::platform
