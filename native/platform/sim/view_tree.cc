/*
 * Keeps an in-memory model of views, status items and buttons behind the same calls the platform
 * layer offers, so code that walks window content can run against the simulated desktop. The sim::
 * calls fill the maps and the platform calls read them or change them in place. One mutex guards
 * every map, and each call takes it for its whole body. Objects are found by ObjectRef in separate
 * maps, so one ref can sit in several maps at once. Lookups of unknown refs return empty or
 * default values instead of failing.
 */
#include "vumo/platform/view_tree.h"

#include <map>
#include <mutex>

#include "vumo/platform/sim_control.h"

namespace vumo::platform {
namespace {

struct View {
  std::string className;
  std::optional<std::string> toolTip;
  Rect frame;
  std::vector<ObjectRef> subviews;
};

struct Button {
  AttributedString attributedTitle;
  double fontSize = 13;
  std::optional<std::string> accessibilityLabel;
  Rect frame;
};

// One map per kind of object, all under one mutex; a ref is a view, a status item or a button only
// by being a key in that map.
struct State {
  std::mutex mutex;
  std::map<int64_t, ObjectRef> contentViews;
  std::map<ObjectRef, View> views;
  std::map<ObjectRef, std::map<std::string, InstanceVariable>> ivars;
  std::map<ObjectRef, std::optional<ObjectRef>> statusItems;
  std::map<ObjectRef, Button> buttons;
};

// Allocated once and never freed, so the state stays usable even while other static objects are
// being destroyed.
State& state() {
  static auto* s = new State();
  return *s;
}

// Empties every map, so objects registered before a reset are unknown afterwards.
sim::ResetRegistrar reset([] {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.contentViews.clear();
  s.views.clear();
  s.ivars.clear();
  s.statusItems.clear();
  s.buttons.clear();
});

// Empty text gives no runs at all, so string() of the result is "" rather than one empty run.
AttributedString plain(const std::string& text, double fontSize) {
  AttributedString out;
  if (!text.empty()) out.runs.push_back({text, fontSize, std::nullopt});
  return out;
}

}  // namespace

// A run with attachment bounds contributes the object replacement character in place of its own
// text; runs {"A"}, {attachment}, {"B"} read as "A", that character, then "B".
std::string AttributedString::string() const {
  std::string out;
  for (const TextRun& run : runs)
    out += run.attachmentBounds ? kObjectReplacementCharacter : run.text;
  return out;
}

std::optional<ObjectRef> windowContentView(int64_t windowNumber) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().contentViews.find(windowNumber);
  if (it == state().contentViews.end()) return std::nullopt;
  return it->second;
}

// Views are checked first, so a ref registered both as a view and as a button reports its view
// class; a ref in no map gives the empty string.
std::string objectClassName(ObjectRef object) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().views.find(object);
  if (it != state().views.end()) return it->second.className;
  if (state().statusItems.count(object)) return "NSStatusItem";
  if (state().buttons.count(object)) return "NSStatusBarButton";
  return "";
}

std::optional<std::string> viewToolTip(ObjectRef view) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().views.find(view);
  if (it == state().views.end()) return std::nullopt;
  return it->second.toolTip;
}

std::vector<ObjectRef> viewSubviews(ObjectRef view) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().views.find(view);
  if (it == state().views.end()) return {};
  return it->second.subviews;
}

Rect viewFrame(ObjectRef view) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().views.find(view);
  return it == state().views.end() ? Rect{} : it->second.frame;
}

// Unknown refs are ignored rather than added, so a frame cannot be set before sim::addView.
void setViewFrame(ObjectRef view, const Rect& frame) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().views.find(view);
  if (it != state().views.end()) it->second.frame = frame;
}

std::optional<InstanceVariable> instanceVariable(ObjectRef object, const std::string& name) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().ivars.find(object);
  if (it == state().ivars.end()) return std::nullopt;
  auto ivar = it->second.find(name);
  if (ivar == it->second.end()) return std::nullopt;
  return ivar->second;
}

// Returns nullopt both for an unknown status item and for one registered with no button.
std::optional<ObjectRef> statusItemButton(ObjectRef statusItem) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().statusItems.find(statusItem);
  if (it == state().statusItems.end()) return std::nullopt;
  return it->second;
}

std::string buttonTitle(ObjectRef button) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().buttons.find(button);
  return it == state().buttons.end() ? std::string() : it->second.attributedTitle.string();
}

// Replaces every run, attachments included, with one plain run at the button's current font size.
void setButtonTitle(ObjectRef button, const std::string& title) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().buttons.find(button);
  if (it != state().buttons.end()) it->second.attributedTitle = plain(title, it->second.fontSize);
}

// The size is kept for later setButtonTitle calls, and only text runs take it now; attachment runs
// keep their own size.
void setButtonSystemFont(ObjectRef button, double size) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().buttons.find(button);
  if (it == state().buttons.end()) return;
  it->second.fontSize = size;
  for (TextRun& run : it->second.attributedTitle.runs) {
    if (!run.attachmentBounds) run.fontSize = size;
  }
}

AttributedString buttonAttributedTitle(ObjectRef button) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().buttons.find(button);
  return it == state().buttons.end() ? AttributedString{} : it->second.attributedTitle;
}

void setButtonAttributedTitle(ObjectRef button, const AttributedString& title) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().buttons.find(button);
  if (it != state().buttons.end()) it->second.attributedTitle = title;
}

void setAccessibilityLabel(ObjectRef button, const std::string& label) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().buttons.find(button);
  if (it != state().buttons.end()) it->second.accessibilityLabel = label;
}

Rect buttonFrame(ObjectRef button) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().buttons.find(button);
  return it == state().buttons.end() ? Rect{} : it->second.frame;
}

void sim::setContentView(int64_t windowNumber, std::optional<ObjectRef> view) {
  std::lock_guard<std::mutex> lock(state().mutex);
  if (view) {
    state().contentViews[windowNumber] = *view;
  } else {
    state().contentViews.erase(windowNumber);
  }
}

// operator[] creates the entry when missing; re-adding replaces class, tool tip and frame but
// keeps any subviews already attached.
void sim::addView(ObjectRef view, const std::string& className, std::optional<std::string> toolTip,
                  const Rect& frame) {
  std::lock_guard<std::mutex> lock(state().mutex);
  View& v = state().views[view];
  v.className = className;
  v.toolTip = std::move(toolTip);
  v.frame = frame;
}

// A parent not yet added gets an entry with an empty class name; the child is not checked, and
// adding it twice lists it twice.
void sim::addSubview(ObjectRef parent, ObjectRef child) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().views[parent].subviews.push_back(child);
}

void sim::setInstanceVariable(ObjectRef object, const std::string& name,
                              const std::string& typeEncoding, ObjectRef value) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().ivars[object][name] = {typeEncoding, value};
}

void sim::addStatusItem(ObjectRef statusItem, std::optional<ObjectRef> button) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().statusItems[statusItem] = button;
}

// Re-adding a button resets its title to plain text and clears any accessibility label set since.
void sim::addButton(ObjectRef button, const std::string& title, double fontSize,
                    const Rect& frame) {
  std::lock_guard<std::mutex> lock(state().mutex);
  Button& b = state().buttons[button];
  b.fontSize = fontSize;
  b.attributedTitle = plain(title, fontSize);
  b.accessibilityLabel.reset();
  b.frame = frame;
}

// The one way to read back the accessibility label and font size that setAccessibilityLabel and
// setButtonSystemFont stored.
std::optional<sim::ButtonState> sim::buttonState(ObjectRef button) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().buttons.find(button);
  if (it == state().buttons.end()) return std::nullopt;
  return ButtonState{it->second.attributedTitle, it->second.fontSize, it->second.accessibilityLabel,
                     it->second.frame};
}

}  // namespace vumo::platform
