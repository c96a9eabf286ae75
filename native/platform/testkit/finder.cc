// Test kit: a scripted Finder, the general pasteboard and file reference URLs.
#include "testkit.h"
#include "vumo/platform/pasteboard.h"
#include "vumo/platform/sim_finder.h"
#include "vumo/platform/url.h"

namespace vumo::testkit {
namespace {

namespace p = vumo::platform;
using napi::convert;
using napi::OptionObject;

std::vector<std::string> strings(Napi::Value value) {
  // Converts a JavaScript array into a vector of strings in one call.
  return convert<std::vector<std::string>>(value);
}

// A document value: a string, {url: absoluteString | null}, or {other: true}.
p::AXValue documentValue(Napi::Value value) {
  // A string becomes a string value; any non-string is treated as an object.
  if (value.IsString()) return p::AXValue::string(value.As<Napi::String>().Utf8Value());
  Napi::Object object = value.As<Napi::Object>();
  // The url key makes a URL value whatever it holds, while an object without it becomes other.
  if (object.Has("url")) {
    Napi::Value url = object.Get("url");
    // A null url gives a URL value with no string, which differs from an object without a url key.
    if (url.IsNull()) return p::AXValue::url(std::nullopt);
    return p::AXValue::url(convert<std::string>(url));
  }
  return p::AXValue::other();
}

// installFinder({pid, bundleIdentifier?, frontmost?, menuBar?, copyEnabled?, menus?: [{title,
// items: [{title, key?, modifiers?, enabled?, copies?}]}], window?, document?, copy?: "urls" |
// "nothing" | "fail", urls?, delayMs?, interferingText?}) -> {copyItem}
Napi::Value installFinder(const Napi::CallbackInfo& info) {
  // The raw object is kept alongside the OptionObject because menus, document, urls and
  // interferingText are read directly with Has and Get.
  Napi::Object spec = info[0].As<Napi::Object>();
  OptionObject options(spec, "FinderScript");
  p::sim::FinderScript script;
  script.pid = options.required<int32_t>("pid");
  // bundleIdentifier is set only when given; otherwise the script keeps its own default.
  if (auto id = options.optional<std::string>("bundleIdentifier")) script.bundleIdentifier = *id;
  script.frontmost = options.optional<bool>("frontmost").value_or(true);
  script.hasMenuBar = options.optional<bool>("menuBar").value_or(true);
  // Default menus are built first, with the copy item enabled unless copyEnabled is false.
  script.menus = p::sim::finderMenus(options.optional<bool>("copyEnabled").value_or(true));
  if (spec.Has("menus")) {
    // Any given menus replace the defaults entirely, so copyEnabled no longer affects the result.
    script.menus.clear();
    Napi::Array menus = spec.Get("menus").As<Napi::Array>();
    for (uint32_t i = 0; i < menus.Length(); ++i) {
      Napi::Object menu = menus.Get(i).As<Napi::Object>();
      p::sim::ScriptedMenu scripted{convert<std::string>(menu.Get("title")), {}};
      Napi::Array items = menu.Get("items").As<Napi::Array>();
      for (uint32_t k = 0; k < items.Length(); ++k) {
        // Per item, title defaults to empty and copies to false, while key, modifiers and enabled
        // stay unset when absent.
        OptionObject item(items.Get(k), "ScriptedMenuItem");
        p::sim::ScriptedMenuItem entry;
        entry.title = item.optional<std::string>("title").value_or("");
        if (auto key = item.optional<std::string>("key")) entry.cmdChar = p::AXValue::string(*key);
        // Modifiers cross as a real accessibility value.
        if (auto m = item.optional<double>("modifiers")) entry.cmdModifiers = p::AXValue::real(*m);
        if (auto e = item.optional<bool>("enabled")) entry.enabled = p::AXValue::boolValue(*e);
        entry.pressCopies = item.optional<bool>("copies").value_or(false);
        scripted.items.push_back(entry);
      }
      script.menus.push_back(scripted);
    }
  }
  script.hasWindow = options.optional<bool>("window").value_or(true);
  // A missing, null or undefined document leaves the script's document unset.
  if (spec.Has("document") && !spec.Get("document").IsNull() &&
      !spec.Get("document").IsUndefined()) {
    script.document = documentValue(spec.Get("document"));
  }
  std::string copy = options.optional<std::string>("copy").value_or("urls");
  // Any copy string other than "fail" or "nothing", including a misspelling, means writing file
  // URLs; the default is "urls".
  script.copyEffect = copy == "fail"      ? p::sim::CopyEffect::Fail
                      : copy == "nothing" ? p::sim::CopyEffect::WriteNothing
                                          : p::sim::CopyEffect::WriteFileURLs;
  // Given url strings become the copied URLs, in the array's order.
  if (spec.Has("urls")) script.copiedURLs = strings(spec.Get("urls"));
  script.copyDelayMs = options.optional<int32_t>("delayMs").value_or(0);
  if (spec.Has("interferingText")) script.interferingText = strings(spec.Get("interferingText"));

  auto finder = p::sim::installFinder(script);
  Napi::Object out = Napi::Object::New(info.Env());
  // The copy item's id crosses as a double, the numeric form axActionCount accepts.
  out.Set("copyItem", static_cast<double>(finder.copyItem.id));
  return out;
}

Napi::Value axActionCount(const Napi::CallbackInfo& info) {
  // The element is rebuilt from a numeric id; the second argument names the action whose count is
  // read.
  p::AXUIElement element{static_cast<uint64_t>(convert<double>(info[0]))};
  return Napi::Number::New(info.Env(),
                           p::sim::axActionCount(element, convert<std::string>(info[1])));
}

// writePasteboard([{type: text, ...}]): another application takes the pasteboard.
Napi::Value writePasteboard(const Napi::CallbackInfo& info) {
  Napi::Array list = info[0].As<Napi::Array>();
  std::vector<p::PasteboardItem> items;
  for (uint32_t i = 0; i < list.Length(); ++i) {
    Napi::Object entry = list.Get(i).As<Napi::Object>();
    // Each property name is a type and its value that type's data, so {a: "x", b: "y"} becomes one
    // item with two types.
    Napi::Array types = entry.GetPropertyNames();
    p::PasteboardItem item;
    for (uint32_t k = 0; k < types.Length(); ++k) {
      std::string type = convert<std::string>(types.Get(k));
      item.setDataForType(convert<std::string>(entry.Get(type)), type);
    }
    items.push_back(std::move(item));
  }
  // All items are written in one call, as another application's write.
  p::sim::writeGeneralPasteboard(items);
  return info.Env().Undefined();
}

// pasteboardItems() -> [{type: text, ...}] (unreadable data as null)
Napi::Value pasteboardItems(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  auto items = p::generalPasteboardItems();
  Napi::Array out = Napi::Array::New(env);
  // When the pasteboard can't be read, the result is an empty array, the same as for an empty
  // pasteboard.
  if (!items) return out;
  for (size_t i = 0; i < items->size(); ++i) {
    Napi::Object entry = Napi::Object::New(env);
    for (const auto& type : (*items)[i].types()) {
      auto data = (*items)[i].dataForType(type);
      // Types whose data can't be read still appear, with null as their value.
      entry.Set(type, data ? Napi::Value(Napi::String::New(env, *data)) : env.Null());
    }
    out.Set(static_cast<uint32_t>(i), entry);
  }
  return out;
}

Napi::Value pasteboardChangeCount(const Napi::CallbackInfo& info) {
  // The change count crosses as a double.
  return Napi::Number::New(info.Env(), static_cast<double>(p::generalPasteboardChangeCount()));
}

Napi::Value registerFileReference(const Napi::CallbackInfo& info) {
  // Both arguments are passed on as strings, in order.
  p::sim::registerFileReference(convert<std::string>(info[0]), convert<std::string>(info[1]));
  return info.Env().Undefined();
}

Registrar registrar([](Napi::Env env, Napi::Object exports) {
  napi::exportFunction(env, exports, "installFinder", "install_finder", installFinder);
  napi::exportFunction(env, exports, "axActionCount", "ax_action_count", axActionCount);
  napi::exportFunction(env, exports, "writePasteboard", "write_pasteboard", writePasteboard);
  napi::exportFunction(env, exports, "pasteboardItems", "pasteboard_items", pasteboardItems);
  napi::exportFunction(env, exports, "pasteboardChangeCount", "pasteboard_change_count",
                       pasteboardChangeCount);
  napi::exportFunction(env, exports, "registerFileReference", "register_file_reference",
                       registerFileReference);
});

}  // namespace
}  // namespace vumo::testkit
