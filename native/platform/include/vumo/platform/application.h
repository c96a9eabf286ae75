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
// of the platform's choosing with an error description, or none on success.
void openApplication(const std::string& path,
                     std::function<void(std::optional<std::string> error)> completion);

}  // namespace vumo::platform
