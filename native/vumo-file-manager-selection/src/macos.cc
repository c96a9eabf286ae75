#include "macos.h"

#include <thread>

#include "vumo/platform/pasteboard.h"
#include "vumo/platform/url.h"
#include "vumo/platform/workspace.h"

namespace vumo_file_manager_selection {

namespace {

// A read counts only when it gives no error and a value.
std::optional<p::AXValue> copyAttribute(p::AXUIElement element, const char* attribute) {
  std::optional<p::AXValue> value;
  if (p::axCopyAttributeValue(element, attribute, value) != p::AXError::Success) {
    return std::nullopt;
  }
  return value;
}

// The path of a file URL string, as the system's URL class gives it.
std::optional<std::string> fileURLPath(const std::string& text) {
  auto url = p::Url::withString(text);
  if (!url || !url->isFileURL()) return std::nullopt;
  return url->path();
}

// The folder of the focused window, appending the tokens of what was found.
std::optional<std::string> readFolder(p::AXUIElement window, std::vector<std::string>& diag) {
  auto document = copyAttribute(window, "AXDocument");
  std::optional<std::string> text;
  if (!document) {
    diag.push_back("doctype=null");
    return std::nullopt;
  }
  if (document->kind == p::AXValue::Kind::String) {
    diag.push_back("doctype=string");
    text = document->text;
  } else {
    diag.push_back("doctype=url");
    if (document->kind != p::AXValue::Kind::URL || !document->absoluteString) return std::nullopt;
    text = document->absoluteString;
  }
  std::optional<std::string> folder = fileURLPath(*text);
  diag.push_back("folder=" + folder.value_or("-"));
  return folder;
}

std::optional<p::AXUIElement> findCopyItem(p::AXUIElement application) {
  auto menuBar = copyAttribute(application, "AXMenuBar");
  if (!menuBar || menuBar->kind != p::AXValue::Kind::Element) return std::nullopt;
  std::vector<p::AXUIElement> menus = ax_children(menuBar->element);
  // Edit is the fourth menu in the Finder; look there first, then everywhere.
  if (menus.size() >= 4) {
    if (auto item = find_copy_menu_item(menus[3])) return item;
  }
  for (p::AXUIElement menu : menus) {
    if (auto item = find_copy_menu_item(menu)) return item;
  }
  return std::nullopt;
}

bool isEnabled(p::AXUIElement item) {
  auto enabled = copyAttribute(item, "AXEnabled");
  return enabled && enabled->kind == p::AXValue::Kind::Boolean && enabled->boolean;
}

std::vector<std::string> readPaths(uint32_t maxItems, const CaptureClock& clock) {
  std::vector<std::string> paths;
  auto readDeadline = clock.now() + kReadDeadline;
  auto items = p::generalPasteboardItems();
  if (!items) return paths;
  uint32_t examined = 0;
  for (const auto& item : *items) {
    if (examined >= maxItems) break;
    ++examined;
    if (clock.now() >= readDeadline) break;
    auto text = item.stringForType(kFileURLType);
    if (!text) continue;
    auto url = p::Url::withString(*text);
    if (!url || !url->isFileURL()) continue;
    auto pathURL = url->filePathURL();
    if (!pathURL) continue;
    if (auto path = pathURL->path()) paths.push_back(*path);
  }
  return paths;
}

std::string joinDiag(const char* outcome, const std::vector<std::string>& tokens) {
  std::string out = outcome;
  for (const auto& token : tokens) out += " " + token;
  return out;
}

}  // namespace

std::optional<int32_t> frontmost_finder_pid() {
  auto app = p::frontmostApplication();
  if (!app || app->bundleIdentifier != kFinderBundleIdentifier) return std::nullopt;
  return app->processIdentifier;
}

CaptureClock CaptureClock::system() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

std::vector<p::AXUIElement> ax_children(p::AXUIElement element) {
  std::vector<p::AXUIElement> out;
  auto children = copyAttribute(element, "AXChildren");
  if (!children || children->kind != p::AXValue::Kind::Array) return out;
  for (size_t i = 0; i < children->array.size(); ++i) {
    if (children->array[i].kind == p::AXValue::Kind::Element) {
      out.push_back(children->array[i].element);
    }
  }
  return out;
}

std::optional<p::AXUIElement> find_copy_menu_item(p::AXUIElement menuBarItem) {
  std::vector<p::AXUIElement> menus = ax_children(menuBarItem);
  if (menus.empty()) return std::nullopt;
  for (p::AXUIElement item : ax_children(menus.front())) {
    auto key = copyAttribute(item, "AXMenuItemCmdChar");
    if (!key || key->kind != p::AXValue::Kind::String || key->text != "C") continue;
    auto modifiers = copyAttribute(item, "AXMenuItemCmdModifiers");
    // 0 is Command alone; Shift, Option and Control add bits.
    if (!modifiers || modifiers->exactInt64() != 0) continue;
    return item;
  }
  return std::nullopt;
}

PasteboardSnapshot PasteboardSnapshot::take() {
  PasteboardSnapshot snapshot;
  auto items = p::generalPasteboardItems();
  if (!items) return snapshot;
  for (const auto& item : *items) {
    Entry entry;
    for (const auto& type : item.types()) {
      if (auto data = item.dataForType(type)) entry.emplace_back(type, std::move(*data));
    }
    snapshot.entries_.push_back(std::move(entry));
  }
  return snapshot;
}

PasteboardRestoreGuard::~PasteboardRestoreGuard() {
  try {
    restore_pasteboard(*this);
  } catch (...) {
    // No memory left to put the items back: the copy stays, as when someone else wrote.
  }
}

void restore_pasteboard(const PasteboardRestoreGuard& guard) {
  // Someone else's newer contents, or a copy that never landed, are left alone.
  if (!guard.postCopyChangeCount() ||
      p::generalPasteboardChangeCount() != *guard.postCopyChangeCount()) {
    return;
  }
  p::generalPasteboardClearContents();
  const auto& entries = guard.snapshot().entries();
  if (entries.empty()) return;
  std::vector<p::PasteboardItem> items;
  for (const auto& entry : entries) {
    p::PasteboardItem item;
    for (const auto& [type, data] : entry) item.setDataForType(data, type);
    // Marks the put-back contents as transient so that clipboard histories skip them.
    item.setDataForType(std::string(), kTransientType);
    items.push_back(std::move(item));
  }
  p::generalPasteboardWriteObjects(items);
}

namespace {

SelectionResult capture(int32_t pid, uint32_t maxItems, const std::function<void()>& notify,
                        bool& pressed, const CaptureClock& clock) {
  SelectionResult result;
  std::vector<std::string> tokens;
  auto finish = [&](const char* outcome) {
    result.diag = joinDiag(outcome, tokens);
    notify();
    return result;
  };

  // The pid was the Finder's when the host asked; a pid reused by another process must not get
  // a Copy pressed on its behalf.
  auto app = p::runningApplicationWithProcessIdentifier(pid);
  if (!app || app->bundleIdentifier != kFinderBundleIdentifier) return finish("skip");

  auto application = p::axCreateApplication(pid);
  if (!application) return finish("skip");

  if (auto window = copyAttribute(*application, "AXFocusedWindow");
      window && window->kind == p::AXValue::Kind::Element) {
    tokens.push_back("win=1");
    result.folder = readFolder(window->element, tokens);
  } else {
    tokens.push_back("win=0");
  }

  auto copyItem = findCopyItem(*application);
  if (!copyItem || !isEnabled(*copyItem)) return finish("skip");

  int64_t initialCount = p::generalPasteboardChangeCount();
  PasteboardSnapshot snapshot = PasteboardSnapshot::take();
  if (p::axPerformAction(*copyItem, "AXPress") != p::AXError::Success) return finish("skip");
  pressed = true;
  notify();
  {
    PasteboardRestoreGuard guard(std::move(snapshot));
    auto deadline = clock.now() + kCopyDeadline;
    while (p::generalPasteboardChangeCount() == initialCount && clock.now() < deadline) {
      clock.sleep(kCopyPollInterval);
    }
    if (p::generalPasteboardChangeCount() != initialCount) {
      guard.setPostCopyChangeCount(p::generalPasteboardChangeCount());
      result.paths = readPaths(maxItems, clock);
    }
    result.diag = joinDiag("pressed", tokens);
  }  // the guard restores here
  return result;
}

}  // namespace

SelectionResult capture_finder_selection(int32_t pid, uint32_t maxItems,
                                         const std::function<void()>& notify,
                                         const CaptureClock& clock) {
  bool notified = false;
  auto notifyOnce = [&] {
    if (notified) return;
    notified = true;
    notify();
  };
  bool pressed = false;
  try {
    return capture(pid, maxItems, notifyOnce, pressed, clock);
  } catch (...) {
    // Out of memory part-way: the pasteboard was put back as the guard unwound, the callback is
    // still told once, and the outcome so far is all there is to report.
    notifyOnce();
    SelectionResult result;
    result.diag = pressed ? "pressed" : "skip";
    return result;
  }
}

}  // namespace vumo_file_manager_selection
