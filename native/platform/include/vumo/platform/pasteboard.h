// The general pasteboard: items, each with data under one or more types, and a change count
// that moves whenever someone takes ownership of the contents.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vumo::platform {

// One pasteboard item: its types in order, with the bytes for each. Data that cannot be read
// (a promise its owner failed to keep) is held as none.
class PasteboardItem {
 public:
  std::vector<std::string> types() const;
  std::optional<std::string> dataForType(const std::string& type) const;
  // The data as UTF-8 text; none when absent or not valid UTF-8.
  std::optional<std::string> stringForType(const std::string& type) const;
  // Replaces the data of `type`, or adds the type at the end.
  void setDataForType(std::string data, const std::string& type);
  // A type whose data will not be readable.
  void addUnreadableType(const std::string& type);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> entries_;
};

int64_t generalPasteboardChangeCount();
// The items in order; none when the contents cannot be read.
std::optional<std::vector<PasteboardItem>> generalPasteboardItems();
// Empties the pasteboard and takes ownership of it; answers the new change count.
int64_t generalPasteboardClearContents();
// Adds items after the current ones (the caller cleared first); false when nothing was written.
bool generalPasteboardWriteObjects(const std::vector<PasteboardItem>& items);

namespace sim {
// Another application takes the pasteboard: clear, then write `items`.
void writeGeneralPasteboard(const std::vector<PasteboardItem>& items);
// Runs `action` once, right after the next read of the items (for interleavings in tests).
void afterNextPasteboardItemsRead(std::function<void()> action);
}  // namespace sim

}  // namespace vumo::platform
