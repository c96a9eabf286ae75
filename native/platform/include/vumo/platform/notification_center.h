// User-notification authorization of this application. Completions run on a thread of the
// notification center (the platform's global queue), never the caller's; the simulated center
// can answer once, twice or never, and can hold its answers until a test releases them. When
// the center cannot answer at all (no thread can be started for it), each completion is called
// at once on the caller's thread with the failure: a failed request, or a status the center does
// not define.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vumo::platform {

// The main bundle's identifier; none for a process that is not an application bundle.
std::optional<std::string> mainBundleIdentifier();

// The status reported when the center could not be asked.
inline constexpr int64_t kNotificationStatusUnavailable = -1;

// `completion(granted, failed)`: `failed` when the request ended with an error. Throws
// std::bad_alloc, without calling the completion, when there is no memory for the request.
void requestNotificationAuthorization(uint64_t options,
                                      std::function<void(bool granted, bool failed)> completion);
// `completion(authorizationStatus)` with the framework's raw status value. Throws as above.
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
// Runs the held completions on the center's queue; returns how many there were.
int releaseNotificationCompletions();
uint64_t lastNotificationRequestOptions();
// Waits until every completion handed to the center's threads has run.
void waitForNotificationCenterIdle();
}  // namespace sim

}  // namespace vumo::platform
