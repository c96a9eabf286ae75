/*
 * Finds the host's status-item view by walking each window's content-view tree depth first,
 * matching the view's class name and tool tip, and then styles the item's button. Styling reads
 * the status item from an instance variable of the view and checks its type encoding. It then sets
 * the button font, strips earlier spacers from the title, prefixes a fixed-width attachment run,
 * sets an accessibility label made from the tool tip and title, and fits the view to the button's
 * frame. The trimming helper decodes UTF-8 backwards so that multi-byte white space is removed as
 * well.
 */
#include "status_bar.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "vumo/platform/dispatch.h"
#include "vumo/platform/view_tree.h"

namespace vumo::darwin {
namespace {

namespace p = vumo::platform;

constexpr const char* kStatusItemViewClass = "StatusItemView";
constexpr const char* kStatusItemIvar = "statusItem_";
constexpr const char* kStatusItemEncoding = "@\"NSStatusItem\"";
constexpr double kSpacerWidth = 2.0;

// The code points treated as white space: tab through carriage return, space, and the listed
// Unicode space and line-separator characters.
bool isWhiteSpace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The start of the UTF-8 sequence that ends just before `end`, and its code point.
size_t previousCodePoint(const std::string& text, size_t end, uint32_t& codePoint) {
  // Requires end > 0. The loop walks back over continuation bytes (10xxxxxx) to the lead byte,
  // stopping at index 0.
  size_t start = end - 1;
  while (start > 0 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
  auto lead = static_cast<uint8_t>(text[start]);
  size_t length = end - start;
  uint32_t c = 0;
  // The lead byte's payload mask depends on the sequence length. Example: "é" is C3 A9; with end
  // 2, start becomes 0, C3 & 0x1F gives 3, and (3 << 6) | (A9 & 0x3F) gives 0xE9.
  if (lead < 0x80) {
    c = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    c = lead & 0x0F;
  } else {
    c = lead & 0x07;
  }
  for (size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<uint8_t>(text[start + i]) & 0x3F);
  codePoint = c;
  return start;
}

bool styleView(p::ObjectRef view, const std::string& toolTip, double fontSize) {
  auto ivar = p::instanceVariable(view, kStatusItemIvar);
  // Proceeds only if the ivar exists, has the NSStatusItem object encoding and holds a non-null
  // value.
  if (!ivar || ivar->typeEncoding != kStatusItemEncoding || ivar->value == 0) return false;
  auto button = p::statusItemButton(ivar->value);
  if (!button || *button == 0) return false;

  p::setButtonSystemFont(*button, fontSize);
  // A spacer added by an earlier call is removed first, so styling twice adds one spacer.
  std::string title = removeLeadingObjectReplacements(p::buttonTitle(*button));
  p::setButtonTitle(*button, title);
  // An empty title gets no spacer, so an icon-only item keeps its width.
  if (!title.empty()) {
    p::AttributedString spaced;
    // The spacer is one object-replacement character whose bounds are 2 points wide, placed before
    // the button's existing runs.
    spaced.runs.push_back(
        {p::kObjectReplacementCharacter, fontSize, p::Rect{0, 0, kSpacerWidth, 0}});
    for (const p::TextRun& run : p::buttonAttributedTitle(*button).runs) spaced.runs.push_back(run);
    p::setButtonAttributedTitle(*button, spaced);
  }
  // Example: tool tip "Vumo" with an empty title gives "Vumo ", which is trimmed to "Vumo".
  p::setAccessibilityLabel(*button, trimTrailingWhiteSpace(toolTip + " " + title));
  p::setViewFrame(view, p::buttonFrame(*button));
  return true;
}

bool findStatusItemView(p::ObjectRef view, const std::string& toolTip, double fontSize) {
  if (p::objectClassName(view) == kStatusItemViewClass) {
    std::optional<std::string> tip = p::viewToolTip(view);
    // A matching view whose ivar check fails returns false here, and the search then goes on into
    // that view's subviews.
    if (tip && *tip == toolTip) return styleView(view, toolTip, fontSize);
  }
  for (p::ObjectRef subview : p::viewSubviews(view)) {
    if (findStatusItemView(subview, toolTip, fontSize)) return true;
  }
  return false;
}

}  // namespace

std::string removeLeadingObjectReplacements(const std::string& title) {
  const std::string marker = p::kObjectReplacementCharacter;
  size_t at = 0;
  while (title.compare(at, marker.size(), marker) == 0) at += marker.size();
  return title.substr(at);
}

std::string trimTrailingWhiteSpace(const std::string& text) {
  size_t end = text.size();
  // Steps back one code point at a time and stops at the first one that is not white space; a
  // string made only of white space trims to "".
  while (end > 0) {
    uint32_t c = 0;
    size_t start = previousCodePoint(text, end, c);
    if (!isWhiteSpace(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

bool styleElectronItem(const std::string& toolTip, double fontSize) {
  if (!p::isMainThread()) return false;
  // Written as a negated range test so that NaN is refused as well.
  if (!(fontSize >= 10.0 && fontSize <= 28.0)) return false;
  for (const p::WindowInfo& window : p::windows()) {
    auto content = p::windowContentView(window.windowNumber);
    if (!content) continue;
    // The first window whose tree yields a styled item ends the search.
    if (findStatusItemView(*content, toolTip, fontSize)) return true;
  }
  return false;
}

}  // namespace vumo::darwin
