// A scripted Finder for tests: a running application with the Finder's menus in its
// Accessibility tree, an optional focused window showing a folder, and a Copy item whose press
// writes the selected files to the general pasteboard (or writes nothing, or fails).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vumo/platform/accessibility_elements.h"

namespace vumo::platform::sim {

struct ScriptedMenuItem {
  std::string title;
  std::optional<AXValue> cmdChar;       // AXMenuItemCmdChar
  std::optional<AXValue> cmdModifiers;  // AXMenuItemCmdModifiers
  std::optional<AXValue> enabled;       // AXEnabled
  bool pressCopies = false;             // pressing it runs the copy script
};

struct ScriptedMenu {
  std::string title;
  std::vector<ScriptedMenuItem> items;
};

// The Finder's menu bar: Apple, Finder, File, Edit (Copy, ⌘C, enabled as given), View, Go
// (Computer is ⇧⌘C), Window, Help.
std::vector<ScriptedMenu> finderMenus(bool copyEnabled = true);

enum class CopyEffect { WriteFileURLs, WriteNothing, Fail };

struct FinderScript {
  int32_t pid = 0;
  std::string bundleIdentifier = "com.apple.finder";
  bool frontmost = true;
  bool hasMenuBar = true;
  std::vector<ScriptedMenu> menus = finderMenus();
  bool hasWindow = true;
  std::optional<AXValue> document;  // AXDocument of the focused window; none: no value
  CopyEffect copyEffect = CopyEffect::WriteFileURLs;
  std::vector<std::string> copiedURLs;  // one pasteboard item each, as "public.file-url"
  int copyDelayMs = 0;                  // written from another thread after this long
  // Written by another application right after the capture next reads the items following the
  // copy (so between the copy and the restore).
  std::optional<std::vector<std::string>> interferingText;
};

struct InstalledFinder {
  AXUIElement application;
  AXUIElement menuBar;
  AXUIElement window;
  AXUIElement copyItem;  // the first item that copies, if any
};

// Adds the application to the workspace (frontmost if asked) and builds its element tree.
InstalledFinder installFinder(const FinderScript& script);

}  // namespace vumo::platform::sim
