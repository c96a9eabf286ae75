// A program's application object: its event loop on the main thread, its window with one
// status label and one spinner, modal alerts, activation, opening another application, and
// termination.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vumo::platform {

class Application {
 public:
  struct Delegate {
    std::function<void()> didFinishLaunching;
    std::function<void()> willTerminate;
  };

  // Runs the event loop on the calling (main) thread: the main queue is served by it, the
  // delegate's launch callback runs first. Returns only after terminate(): the terminate
  // callback has run and the process exits with status 0.
  [[noreturn]] static void run(Delegate delegate);
  // Ends the event loop; on the main thread.
  static void terminate();

  static void setActivationPolicyRegular();
  static void activateIgnoringOtherApps();
};

// The program's single window: title, size, one status label and one spinner.
class StatusWindow {
 public:
  static void show(const std::string& title, double width, double height);
  static void setStatusText(const std::string& text);
  static void setSpinnerAnimating(bool animating);
};

enum class AlertStyle { Warning, Informational, Critical };

inline constexpr int kAlertFirstButtonReturn = 1000;
inline constexpr int kAlertSecondButtonReturn = 1001;

// Runs a modal alert on the main thread and returns the pressed button (1000 for the first).
int runModalAlert(const std::string& messageText, const std::string& informativeText,
                  AlertStyle style, const std::vector<std::string>& buttons);

// Asks the workspace to open the application bundle at `path`; the completion runs on a queue
// of the platform's choosing with an error description, or none on success. An open that cannot
// even be started fails at once, on the calling thread.
void openApplication(const std::string& path,
                     std::function<void(std::optional<std::string> error)> completion);

}  // namespace vumo::platform

// --- Starting an application bundle (added for the installer program) ---
namespace vumo::platform {

// Starts the bundle's executable (Contents/MacOS/<CFBundleExecutable>, or the bundle's name
// without ".app" when Info.plist names none) as a process of its own session that outlives the
// caller, with the caller's environment. Nothing on success, else a description of why it
// could not be started. On Linux, openApplication does this unless VUMO_SIM_OPEN_ERROR is set.
std::optional<std::string> launchApplicationBundle(const std::string& path);

}  // namespace vumo::platform
