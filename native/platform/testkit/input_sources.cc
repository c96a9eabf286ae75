// Test kit: enabled input sources, their layouts and the keyboard type.
#include "vumo/platform/input_sources.h"

#include "testkit.h"

namespace vumo::testkit {
namespace {

namespace p = vumo::platform;
using napi::convert;
using napi::OptionObject;

// setEnabledInputSources([{identifier, keys?: [{state, keyCode, output, dead?}], layoutData?:
// null}]): without `keys` a known layout's data is used; `layoutData: null` gives a source
// without layout data (an input method).
Napi::Value setEnabledInputSources(const Napi::CallbackInfo& info) {
  // Each array element becomes one InputSource, kept in the given order, and the whole vector is
  // handed to the simulator in one call after the loop.
  Napi::Array list = info[0].As<Napi::Array>();
  std::vector<p::InputSource> sources;
  for (uint32_t i = 0; i < list.Length(); ++i) {
    Napi::Object spec = list.Get(i).As<Napi::Object>();
    OptionObject options(spec, "InputSource");
    p::InputSource source;
    source.identifier = options.required<std::string>("identifier");
    // The layout data comes from one of three cases: a `keys` array builds it from the listed
    // mappings; otherwise the known layout for the identifier is used, unless `layoutData` is
    // present and exactly null, which leaves unicodeKeyLayoutData at its default. A non-null
    // `layoutData` acts as if it were absent.
    if (spec.Has("keys")) {
      std::vector<p::sim::KeyMapping> keys;
      Napi::Array keyList = spec.Get("keys").As<Napi::Array>();
      for (uint32_t k = 0; k < keyList.Length(); ++k) {
        OptionObject key(keyList.Get(k), "KeyMapping");
        p::sim::KeyMapping mapping;
        mapping.modifierState = key.required<uint32_t>("state");
        // keyCode is read as a 32-bit number and cut to 16 bits, so 65537 becomes 1.
        mapping.keyCode = static_cast<uint16_t>(key.required<uint32_t>("keyCode"));
        // `output` is read straight from the object rather than through OptionObject, and kept as
        // UTF-16.
        Napi::Value output = keyList.Get(k).As<Napi::Object>().Get("output");
        mapping.output = output.As<Napi::String>().Utf16Value();
        // A missing `dead` counts as false.
        mapping.dead = key.optional<bool>("dead").value_or(false);
        keys.push_back(mapping);
      }
      source.unicodeKeyLayoutData = p::sim::keyLayoutData(keys);
    } else if (!(spec.Has("layoutData") && spec.Get("layoutData").IsNull())) {
      source.unicodeKeyLayoutData = p::sim::knownKeyLayoutData(source.identifier);
    }
    sources.push_back(std::move(source));
  }
  p::sim::setEnabledInputSources(std::move(sources));
  return info.Env().Undefined();
}

Napi::Value setInputSourceListUnavailable(const Napi::CallbackInfo& info) {
  p::sim::setInputSourceListUnavailable(convert<bool>(info[0]));
  return info.Env().Undefined();
}

// setKeyboard(type, layoutType): layoutType is a four-character code such as "JIS ".
Napi::Value setKeyboard(const Napi::CallbackInfo& info) {
  std::string code = convert<std::string>(info[1]);
  // Pads with spaces or cuts to exactly four characters: "JIS" becomes "JIS ", "ABCDE" becomes
  // "ABCD", and an empty string becomes four spaces.
  code.resize(4, ' ');
  // A NUL-terminated copy of the four characters, so fourCharCode gets a C string.
  char c[5] = {code[0], code[1], code[2], code[3], 0};
  // The keyboard type is read as 32 bits and cut to 8, so 257 becomes 1.
  p::sim::setKeyboard(static_cast<uint8_t>(convert<uint32_t>(info[0])), p::fourCharCode(c));
  return info.Env().Undefined();
}

// Exports each function under both a camelCase and a snake_case name.
Registrar registrar([](Napi::Env env, Napi::Object exports) {
  napi::exportFunction(env, exports, "setEnabledInputSources", "set_enabled_input_sources",
                       setEnabledInputSources);
  napi::exportFunction(env, exports, "setInputSourceListUnavailable",
                       "set_input_source_list_unavailable", setInputSourceListUnavailable);
  napi::exportFunction(env, exports, "setKeyboard", "set_keyboard", setKeyboard);
});

}  // namespace
}  // namespace vumo::testkit
