// The view trees of this process's windows as the status bar shows them: views with their
// class, tool tip, instance variables and subviews; status items and their buttons with plain
// and attributed titles. Objects are known by pointer value and looked up in the registry, never
// dereferenced. Main thread only, as AppKit is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vumo/platform/appkit.h"

namespace vumo::platform {

using ObjectRef = uintptr_t;

// One run of an attributed string: text in a font of the given size, or a text attachment
// (shown as U+FFFC in the string) with its bounds.
struct TextRun {
  std::string text;  // UTF-8
  double fontSize = 0;
  std::optional<Rect> attachmentBounds;
};

struct AttributedString {
  std::vector<TextRun> runs;
  std::string string() const;
};

// The replacement character that stands for an attachment in a string, as UTF-8.
inline constexpr const char* kObjectReplacementCharacter = "\xEF\xBF\xBC";

std::optional<ObjectRef> windowContentView(int64_t windowNumber);
// The object's class name; empty for an unknown object.
std::string objectClassName(ObjectRef object);
std::optional<std::string> viewToolTip(ObjectRef view);
std::vector<ObjectRef> viewSubviews(ObjectRef view);
Rect viewFrame(ObjectRef view);
void setViewFrame(ObjectRef view, const Rect& frame);

// An instance variable of the object's class and its value (0 for nil).
struct InstanceVariable {
  std::string typeEncoding;
  ObjectRef value = 0;
};
std::optional<InstanceVariable> instanceVariable(ObjectRef object, const std::string& name);

// The status item's button; none when the item has none.
std::optional<ObjectRef> statusItemButton(ObjectRef statusItem);

std::string buttonTitle(ObjectRef button);
// The plain title, in the button's current font.
void setButtonTitle(ObjectRef button, const std::string& title);
void setButtonSystemFont(ObjectRef button, double size);
AttributedString buttonAttributedTitle(ObjectRef button);
void setButtonAttributedTitle(ObjectRef button, const AttributedString& title);
void setAccessibilityLabel(ObjectRef button, const std::string& label);
Rect buttonFrame(ObjectRef button);

namespace sim {
void setContentView(int64_t windowNumber, std::optional<ObjectRef> view);
// Adds or replaces a view; `toolTip` none means the view has no tool tip.
void addView(ObjectRef view, const std::string& className, std::optional<std::string> toolTip,
             const Rect& frame);
void addSubview(ObjectRef parent, ObjectRef child);
void setInstanceVariable(ObjectRef object, const std::string& name, const std::string& typeEncoding,
                         ObjectRef value);
void addStatusItem(ObjectRef statusItem, std::optional<ObjectRef> button);
void addButton(ObjectRef button, const std::string& title, double fontSize, const Rect& frame);

struct ButtonState {
  AttributedString attributedTitle;
  double fontSize = 0;
  std::optional<std::string> accessibilityLabel;
  Rect frame;
};
std::optional<ButtonState> buttonState(ObjectRef button);
}  // namespace sim

}  // namespace vumo::platform
