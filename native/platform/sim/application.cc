// The application object of a program on Linux. Without a window server, what the user would
// see is appended as lines to the file named by VUMO_SIM_UI_LOG; the user's answers to alerts
// come from VUMO_SIM_ALERT_RESPONSES (comma-separated button returns, used in order, the last
// one repeating; default 1001, the second button); opening an application starts the bundle's
// executable, or fails with the description that VUMO_SIM_OPEN_ERROR holds when it is set.
#include "vumo/platform/application.h"

#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>

#include "../posix/queued_request.h"
#include "vumo/platform/dispatch.h"
#include "vumo/platform/sim_control.h"

namespace vumo::platform {
namespace {

struct Loop {
  std::mutex mutex;
  std::condition_variable wake;
  bool pending = false;
  bool terminating = false;
};

Loop& loop() {
  static auto* l = new Loop();
  return *l;
}

// Which of the scripted alert answers comes next.
std::mutex alertMutex;
size_t nextAlert = 0;

// The idle desktop: no alert answered yet, no termination asked for.
sim::ResetRegistrar reset([] {
  {
    std::lock_guard<std::mutex> lock(alertMutex);
    nextAlert = 0;
  }
  Loop& l = loop();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.terminating = false;
});

void uiLog(const std::string& line) {
  static std::mutex mutex;
  const char* path = getenv("VUMO_SIM_UI_LOG");
  if (path == nullptr || *path == '\0') return;
  std::lock_guard<std::mutex> lock(mutex);
  if (FILE* f = fopen(path, "a")) {
    fwrite(line.data(), 1, line.size(), f);
    fputc('\n', f);
    fclose(f);
  }
}

std::vector<int> alertResponses() {
  std::vector<int> out;
  const char* text = getenv("VUMO_SIM_ALERT_RESPONSES");
  std::stringstream in(text ? text : "");
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(atoi(item.c_str()));
  }
  if (out.empty()) out.push_back(kAlertSecondButtonReturn);
  return out;
}

}  // namespace

void Application::run(Delegate delegate) {
  Loop& l = loop();
  int token = MainQueue::bind([&l] {
    std::lock_guard<std::mutex> lock(l.mutex);
    l.pending = true;
    l.wake.notify_one();
  });
  if (delegate.didFinishLaunching) delegate.didFinishLaunching();
  for (;;) {
    MainQueue::drain();
    std::unique_lock<std::mutex> lock(l.mutex);
    l.wake.wait(lock, [&l] { return l.pending || l.terminating; });
    if (l.terminating) break;
    l.pending = false;
  }
  uiLog("terminate");
  if (delegate.willTerminate) delegate.willTerminate();
  MainQueue::unbind(token);
  fflush(nullptr);
  exit(0);
}

void Application::terminate() {
  Loop& l = loop();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.terminating = true;
  l.wake.notify_one();
}

void Application::setActivationPolicyRegular() { uiLog("activation-policy regular"); }

void Application::activateIgnoringOtherApps() { uiLog("activate"); }

void StatusWindow::show(const std::string& title, double width, double height) {
  std::ostringstream line;
  line << "window title=" << title << " size=" << width << "x" << height;
  uiLog(line.str());
}

void StatusWindow::setStatusText(const std::string& text) { uiLog("status " + text); }

void StatusWindow::setSpinnerAnimating(bool animating) {
  uiLog(animating ? "spinner start" : "spinner stop");
}

int runModalAlert(const std::string& messageText, const std::string& informativeText,
                  AlertStyle style, const std::vector<std::string>& buttons) {
  std::ostringstream line;
  line << "alert message=" << messageText << " informative=" << informativeText << " buttons=";
  for (size_t i = 0; i < buttons.size(); ++i) line << (i ? "|" : "") << buttons[i];
  uiLog(line.str());
  std::vector<int> responses = alertResponses();
  int response;
  {
    std::lock_guard<std::mutex> lock(alertMutex);
    response = responses[std::min(nextAlert, responses.size() - 1)];
    ++nextAlert;
  }
  uiLog("alert response=" + std::to_string(response));
  return response;
}

namespace {

// One open, done on the global queue; an open that cannot be started there, or whose launch
// runs out of memory, fails with the system's reason.
struct OpenRequest {
  std::string path;
  std::optional<std::string> forced;
  std::function<void(std::optional<std::string> error)> completion;

  void perform() {
    std::optional<std::string> error;
    try {
      error = forced ? forced : launchApplicationBundle(path);
    } catch (const std::bad_alloc&) {
      error = osErrorDescription(ENOMEM);
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    completion(std::move(error));
  }
  void fail(const std::string& description) { completion(description); }
};

}  // namespace

void openApplication(const std::string& path,
                     std::function<void(std::optional<std::string> error)> completion) {
  uiLog("open " + path);
  const char* error = getenv("VUMO_SIM_OPEN_ERROR");
  std::shared_ptr<OpenRequest> request;
  try {
    request = std::make_shared<OpenRequest>();
    request->path = path;
    if (error && *error) request->forced = error;
  } catch (const std::bad_alloc&) {
    completion(osErrorDescription(ENOMEM));
    return;
  }
  request->completion = std::move(completion);
  runQueuedRequest(request);
}

}  // namespace vumo::platform
