/*
 * Simulates the general pasteboard as a list of typed items plus a change counter, all behind one
 * mutex. Platform calls read, clear and append items. Sim setters replace the contents and can
 * queue a one-shot action that runs right after the next read of the items.
 */
#include "vumo/platform/pasteboard.h"

#include <mutex>

#include "utf8.h"
#include "vumo/platform/sim_control.h"

namespace vumo::platform {
namespace {

struct State {
  std::mutex mutex;
  std::vector<PasteboardItem> items;
  int64_t changeCount = 0;
  std::function<void()> afterRead;
};

State& state() {
  static auto* s = new State();
  return *s;
}

sim::ResetRegistrar reset([] {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().items.clear();
  state().changeCount = 0;
  state().afterRead = nullptr;
});

}  // namespace

std::vector<std::string> PasteboardItem::types() const {
  std::vector<std::string> out;
  for (const auto& entry : entries_) out.push_back(entry.first);
  return out;
}

// The first entry of the type wins; a type added as unreadable is listed by types() but yields
// nullopt here.
std::optional<std::string> PasteboardItem::dataForType(const std::string& type) const {
  for (const auto& entry : entries_) {
    if (entry.first == type) return entry.second;
  }
  return std::nullopt;
}

std::optional<std::string> PasteboardItem::stringForType(const std::string& type) const {
  auto data = dataForType(type);
  // Bytes that are not valid UTF-8 count as no string.
  if (!data || !sim::validUtf8(*data)) return std::nullopt;
  return data;
}

// Replaces the first entry of that type in place, keeping its position, or else appends a new one.
void PasteboardItem::setDataForType(std::string data, const std::string& type) {
  for (auto& entry : entries_) {
    if (entry.first == type) {
      entry.second = std::move(data);
      return;
    }
  }
  entries_.emplace_back(type, std::move(data));
}

void PasteboardItem::addUnreadableType(const std::string& type) {
  entries_.emplace_back(type, std::nullopt);
}

int64_t generalPasteboardChangeCount() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().changeCount;
}

std::optional<std::vector<PasteboardItem>> generalPasteboardItems() {
  std::vector<PasteboardItem> items;
  std::function<void()> after;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    items = state().items;
    // The action is taken and cleared under the lock so it runs once. It runs after the lock is
    // released, so it may call back into the pasteboard without deadlock.
    after = std::move(state().afterRead);
    state().afterRead = nullptr;
  }
  if (after) after();
  return items;
}

int64_t generalPasteboardClearContents() {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().items.clear();
  // Clearing bumps the count and returns the new value; appending in generalPasteboardWriteObjects
  // leaves it unchanged.
  return ++state().changeCount;
}

bool generalPasteboardWriteObjects(const std::vector<PasteboardItem>& items) {
  if (items.empty()) return false;
  std::lock_guard<std::mutex> lock(state().mutex);
  state().items.insert(state().items.end(), items.begin(), items.end());
  return true;
}

void sim::writeGeneralPasteboard(const std::vector<PasteboardItem>& items) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().items = items;
  ++state().changeCount;
}

void sim::afterNextPasteboardItemsRead(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().afterRead = std::move(action);
}

}  // namespace vumo::platform
