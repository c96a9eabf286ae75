/*
 * Tests the default-hotkey decision against a simulated platform. The fixture resets the
 * simulation before and after each test, so enabled sources, keyboard settings and list
 * availability don't carry over into the next test. The tests cover the flagging set, scans of
 * single layouts built from key mappings, and evaluate as the enabled sources and the keyboard
 * change.
 */
#include "../src/default_hotkey.h"

#include <gtest/gtest.h>

#include "vumo/platform/input_sources.h"
#include "vumo/platform/sim_control.h"

namespace vumo_keyboard_environment {
namespace {

namespace p = vumo::platform;
using p::sim::KeyMapping;
constexpr uint32_t kOption = p::kModifierStateOption;
constexpr uint32_t kOptionShift = p::kModifierStateOption | p::kModifierStateShift;

class DefaultHotkey : public ::testing::Test {
 protected:
  void SetUp() override { p::sim::resetDesktop(); }
  void TearDown() override { p::sim::resetDesktop(); }

  // known takes the simulator's data for a named layout; custom builds layout data from mappings
  // under one fixed test identifier.
  static p::InputSource known(const std::string& id) {
    return {id, p::sim::knownKeyLayoutData(id)};
  }
  static p::InputSource custom(std::vector<KeyMapping> keys) {
    return {"com.example.keylayout.Test", p::sim::keyLayoutData(keys)};
  }
};

TEST_F(DefaultHotkey, FlaggingCharacters) {
  std::u32string flagging = U"@[\\]{}~";
  // Each code point below 0x200 is checked against the literal set, so a stray or missing bit in
  // the mask fails the test.
  for (char32_t c = 0; c < 0x200; ++c) {
    EXPECT_EQ(is_flagging_character(c), flagging.find(c) != std::u32string::npos) << int(c);
  }
}

TEST_F(DefaultHotkey, DefaultDesktopRecommendsRightOption) { EXPECT_STREQ(evaluate(), "AltRight"); }

// Checks the simulator itself: each sampled key in each modifier state translates to exactly one
// unit in both known layouts, so the later tests rest on complete layout data.
TEST_F(DefaultHotkey, KnownLayoutsMapEveryCharacterKeyInEachLayer) {
  for (const char* id : {"com.apple.keylayout.US", "com.apple.keylayout.German"}) {
    auto data = p::sim::knownKeyLayoutData(id);
    ASSERT_TRUE(data) << id;
    for (uint32_t state : {0u, 2u, kOption, kOptionShift}) {
      for (uint16_t key : {0, 6, 18, 26, 37, 45, 50}) {
        char16_t units[8];
        uint32_t dead = 0;
        size_t length = 0;
        ASSERT_EQ(p::ucKeyTranslate(*data, key, p::kKeyActionDisplay, state, 40, 2, dead, 8, length,
                                    units),
                  0);
        EXPECT_EQ(length, 1u) << id << " state " << state << " key " << key;
      }
    }
  }
}

// One layout scan case: the name printed on failure, the key mappings that build the layout, and
// the expected result.
struct Case {
  const char* name;
  std::vector<KeyMapping> keys;
  bool flagged;
};

TEST_F(DefaultHotkey, LayoutsFlaggedByOptionCharacters) {
  // The cases pin the scan's edges. Key code 127 is scanned and 128 is not. A flagging character
  // in the eighth unit counts, but one in the ninth does not. An unpaired surrogate doesn't hide
  // the character after it. Modifier states other than Option and Option+Shift are ignored, and |
  // never flags.
  const Case cases[] = {
      {"@ with Option", {{kOption, 37, u"@"}}, true},
      {"~ with Option+Shift", {{kOptionShift, 45, u"~"}}, true},
      {"dead key shown on display", {{kOption, 45, u"~", true}}, true},
      {"| only with Option", {{kOption, 26, u"|"}, {kOptionShift, 26, u"\u00a6"}}, false},
      {"@ without Option", {{0, 37, u"@"}, {p::kModifierStateShift, 19, u"@"}}, false},
      {"@ with Option+Control", {{kOption | 0x10, 37, u"@"}}, false},
      {"last key code", {{kOption, 127, u"{"}}, true},
      {"beyond the key codes", {{kOption, 128, u"{"}}, false},
      {"eighth unit", {{kOption, 3, u"abcdefg]"}}, true},
      {"ninth unit", {{kOption, 3, u"abcdefgh]"}}, false},
      {"after an unpaired surrogate", {{kOption, 3, u"\xd800\\"}}, true},
      {"a surrogate pair", {{kOption, 3, u"\xd83d\xde00"}}, false},
      {"no keys", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(layout_needs_option(p::sim::keyLayoutData(c.keys), 40), c.flagged) << c.name;
  }
  // Both empty data and data that isn't a layout give false.
  EXPECT_FALSE(layout_needs_option("", 40));
  EXPECT_FALSE(layout_needs_option("not layout data", 40));
}

TEST_F(DefaultHotkey, EnabledSourcesDecide) {
  p::sim::setEnabledInputSources({known("com.apple.keylayout.US")});
  EXPECT_STREQ(evaluate(), "AltRight");

  // Enabling a layout that types @ with Option shows in the next call.
  p::sim::setEnabledInputSources(
      {known("com.apple.keylayout.US"), known("com.apple.keylayout.German")});
  EXPECT_STREQ(evaluate(), "Alt+Space");

  // An input method without layout data, or with empty data, changes nothing.
  p::sim::setEnabledInputSources({known("com.apple.keylayout.US"),
                                  {"com.apple.inputmethod.Kotoeri", std::nullopt},
                                  {"com.example.inputmethod.Empty", std::string()}});
  EXPECT_STREQ(evaluate(), "AltRight");

  p::sim::setEnabledInputSources({custom({{kOption, 26, u"|"}})});
  EXPECT_STREQ(evaluate(), "AltRight");

  // German would flag on its own, but with the list unavailable the layouts aren't seen, and the
  // default stays AltRight.
  p::sim::setEnabledInputSources({known("com.apple.keylayout.German")});
  p::sim::setInputSourceListUnavailable(true);
  EXPECT_STREQ(evaluate(), "AltRight");
}

// JIS decides on its own, even when only a US layout is enabled; switching the keyboard to ISO
// brings back AltRight.
TEST_F(DefaultHotkey, JisKeyboardRecommendsOptionSpace) {
  p::sim::setKeyboard(42, p::kKeyboardJIS);
  EXPECT_STREQ(evaluate(), "Alt+Space");
  p::sim::setEnabledInputSources({known("com.apple.keylayout.US")});
  EXPECT_STREQ(evaluate(), "Alt+Space");
  p::sim::setKeyboard(43, p::kKeyboardISO);
  EXPECT_STREQ(evaluate(), "AltRight");
}

}  // namespace
}  // namespace vumo_keyboard_environment
