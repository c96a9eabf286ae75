/*
 * Builds a scripted Finder in the simulated workspace and accessibility tree: it registers the
 * running application, optionally makes it frontmost, and creates a focused window and a menu bar
 * whose menus and items come from the script. Each menu item carries the title, key, modifier and
 * enabled attributes its spec supplies. Only items marked pressCopies get a press action; it can
 * fail, write nothing, write the script's file URLs to the general pasteboard at once, or hand the
 * write to a queued request after a delay. Interfering text, when scripted, is written right after
 * the next read of the pasteboard items that follows the URL write.
 */
#include <chrono>
#include <memory>

#include "../posix/queued_request.h"
#include "vumo/platform/pasteboard.h"
#include "vumo/platform/sim_finder.h"
#include "vumo/platform/workspace.h"

namespace vumo::platform::sim {
namespace {

constexpr int64_t kShiftModifier = 1;

// Every item built here has a key, modifiers and an enabled value, so installFinder sets all three
// attributes; passing false for enabled marks the item disabled.
ScriptedMenuItem command(std::string title, std::string key, int64_t modifiers = 0,
                         bool enabled = true) {
  return {std::move(title), AXValue::string(std::move(key)), AXValue::integer(modifiers),
          AXValue::boolValue(enabled)};
}

// Has no key and no modifiers, so installFinder sets only its title and AXEnabled.
ScriptedMenuItem plain(std::string title) {
  return {std::move(title), std::nullopt, std::nullopt, AXValue::boolValue(true)};
}

// Each URL becomes its own pasteboard item typed public.file-url. The interfering callback is
// registered before the write, so it fires on the first read of items after this write and
// replaces them with one plain-text item per string.
void writeURLs(const std::vector<std::string>& urls,
               const std::optional<std::vector<std::string>>& interfering) {
  std::vector<PasteboardItem> items;
  for (const auto& url : urls) {
    PasteboardItem item;
    item.setDataForType(url, "public.file-url");
    items.push_back(std::move(item));
  }
  if (interfering) {
    // The texts are copied into the callback, which can run after this function and its arguments
    // are gone.
    std::vector<std::string> texts = *interfering;
    // The copy's own read of the items comes right after the capture's first look at them.
    afterNextPasteboardItemsRead([texts] {
      std::vector<PasteboardItem> other;
      for (const auto& text : texts) {
        PasteboardItem item;
        item.setDataForType(text, "public.utf8-plain-text");
        other.push_back(std::move(item));
      }
      writeGeneralPasteboard(other);
    });
  }
  writeGeneralPasteboard(items);
}

// The Finder's late write of a copy, on the global queue once its delay has passed. A write
// that fails (no memory for the items) leaves the pasteboard as it was, as a copy that did not
// happen.
struct LateCopy {
  // These values are copied in when the press builds the request, so the queued write does not
  // depend on the script after installFinder returns.
  std::vector<std::string> urls;
  std::optional<std::vector<std::string>> interfering;
  bool queued = true;

  void perform() {
    try {
      writeURLs(urls, interfering);
    } catch (...) {
    }
  }
  // The press reads queued right after runQueuedRequest returns; it stays true unless fail has run
  // by then.
  void fail(const std::string&) { queued = false; }
};

}  // namespace

// copyEnabled changes only the Copy item, which is the only one marked pressCopies; Cut is always
// disabled, and the empty plain item has no key.
std::vector<ScriptedMenu> finderMenus(bool copyEnabled) {
  ScriptedMenuItem copy = command("Copy", "C", 0, copyEnabled);
  copy.pressCopies = true;
  return {
      {"Apple", {command("About This Mac", "", 0), plain("System Settings…")}},
      {"Finder", {plain("About Finder"), command("Settings…", ",")}},
      {"File",
       {command("New Finder Window", "N"), command("Duplicate", "D"), command("Get Info", "I")}},
      {"Edit",
       {command("Undo", "Z"), command("Redo", "Z", kShiftModifier), plain(""),
        command("Cut", "X", 0, false), copy, command("Paste", "V"), command("Select All", "A")}},
      {"View", {command("as Icons", "1"), command("as List", "2")}},
      {"Go", {command("Back", "["), command("Computer", "C", kShiftModifier)}},
      {"Window", {command("Minimize", "M")}},
      {"Help", {plain("Finder Help")}},
  };
}

InstalledFinder installFinder(const FinderScript& script) {
  addRunningApplication({.processIdentifier = script.pid,
                         .bundleIdentifier = script.bundleIdentifier,
                         .localizedName = "Finder"});
  // Skipped when the script is not frontmost, so whatever application was frontmost before stays
  // so.
  if (script.frontmost) setFrontmostApplication(script.pid);

  InstalledFinder out;
  out.application = axApplicationElement(script.pid);
  axSetAttribute(out.application, "AXRole", AXValue::string("AXApplication"));

  // Without a window the application has no AXFocusedWindow, and AXDocument is set only when the
  // script supplies one.
  if (script.hasWindow) {
    out.window = axCreateElement(script.pid, "AXWindow");
    axSetAttribute(out.application, "AXFocusedWindow", AXValue::elementValue(out.window));
    if (script.document) axSetAttribute(out.window, "AXDocument", *script.document);
  }

  if (script.hasMenuBar) {
    out.menuBar = axCreateElement(script.pid, "AXMenuBar");
    axSetAttribute(out.application, "AXMenuBar", AXValue::elementValue(out.menuBar));
    std::vector<AXUIElement> barItems;
    for (const auto& menu : script.menus) {
      AXUIElement barItem = axCreateElement(script.pid, "AXMenuBarItem");
      axSetAttribute(barItem, "AXTitle", AXValue::string(menu.title));
      AXUIElement menuElement = axCreateElement(script.pid, "AXMenu");
      std::vector<AXUIElement> items;
      for (const auto& spec : menu.items) {
        AXUIElement item = axCreateElement(script.pid, "AXMenuItem");
        axSetAttribute(item, "AXTitle", AXValue::string(spec.title));
        if (spec.cmdChar) axSetAttribute(item, "AXMenuItemCmdChar", *spec.cmdChar);
        if (spec.cmdModifiers) axSetAttribute(item, "AXMenuItemCmdModifiers", *spec.cmdModifiers);
        if (spec.enabled) axSetAttribute(item, "AXEnabled", *spec.enabled);
        if (spec.pressCopies) {
          // When several items copy, copyItem is the first one found, in menu order and then item
          // order.
          if (!out.copyItem) out.copyItem = item;
          // Captured by value so the action does not refer to the script after installFinder has
          // returned.
          auto urls = script.copiedURLs;
          auto effect = script.copyEffect;
          auto delay = script.copyDelayMs;
          auto interfering = script.interferingText;
          axSetAction(item, "AXPress", [=]() -> AXError {
            if (effect == CopyEffect::Fail) return AXError::CannotComplete;
            if (effect == CopyEffect::WriteNothing) return AXError::Success;
            // A delay of zero or less writes synchronously, so the pasteboard already holds the
            // URLs when the press returns.
            if (delay <= 0) {
              writeURLs(urls, interfering);
              return AXError::Success;
            }
            // The Finder answers the press at once and fills the pasteboard a little later; when
            // it cannot arrange that, the press fails.
            auto copy = std::make_shared<LateCopy>(LateCopy{urls, interfering});
            runQueuedRequest(copy, std::chrono::milliseconds(delay));
            return copy->queued ? AXError::Success : AXError::CannotComplete;
          });
        } else {
          // Every other item gets a null press action.
          axSetAction(item, "AXPress", nullptr);
        }
        items.push_back(item);
      }
      // Each bar item has exactly one child, its menu, and the menu's children are its items in
      // script order.
      axSetChildren(menuElement, items);
      axSetChildren(barItem, {menuElement});
      barItems.push_back(barItem);
    }
    axSetChildren(out.menuBar, barItems);
  }
  return out;
}

}  // namespace vumo::platform::sim
