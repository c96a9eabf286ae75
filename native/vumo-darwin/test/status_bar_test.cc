/*
 * Tests styleElectronItem against a simulated view tree. The tree is a status window whose content
 * view holds status item views, each with a tool tip, a statusItem_ instance variable pointing at
 * a status item, and that item's button. Styling finds the view whose tool tip matches, sets the
 * button's font size and rewrites its title as a spacer attachment plus the text. It also sets an
 * accessibility label and gives the item view the button's x and width. The trimming helpers are
 * tested on their own at the end.
 */
#include "status_bar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "vumo/platform/sim_control.h"
#include "vumo/platform/view_tree.h"

namespace vumo::darwin {
namespace {

namespace p = vumo::platform;
namespace sim = vumo::platform::sim;

constexpr p::ObjectRef kContent = 0x100;
constexpr p::ObjectRef kItemView = 0x200;
constexpr p::ObjectRef kItem = 0x300;
constexpr p::ObjectRef kButton = 0x400;
// Held as a string so tests can prepend it to button titles.
const std::string kFffc = p::kObjectReplacementCharacter;

class StatusBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::resetDesktop();
    p::sim::addWindow({1, {0, 0, 200, 22}, true, "status"});
    sim::addView(kContent, "NSView", std::nullopt, {0, 0, 200, 22});
    sim::setContentView(1, kContent);
    // View, item and button are linked only through the instance variable, so a view lacking a
    // correctly typed, non-zero statusItem_ cannot be styled.
    addItem(kItemView, "Vumo", kItem, kButton, "12:30");
    sim::addSubview(kContent, kItemView);
  }

  static void addItem(p::ObjectRef view, std::optional<std::string> tip, p::ObjectRef item,
                      p::ObjectRef button, const std::string& title) {
    // The ivar type string must name NSStatusItem; UnusableMatchIsSkippedForALaterOne shows that a
    // view whose ivar has another type is passed over.
    sim::addView(view, "StatusItemView", std::move(tip), {0, 0, 10, 10});
    sim::setInstanceVariable(view, "statusItem_", "@\"NSStatusItem\"", item);
    sim::addStatusItem(item, button);
    sim::addButton(button, title, 13, {4, 0, 48, 22});
  }

  // Dereferences without a check, so ref must name a button the simulator knows.
  static sim::ButtonState button(p::ObjectRef ref = kButton) { return *sim::buttonState(ref); }
};

TEST_F(StatusBarTest, StylesTheMatchingItem) {
  ASSERT_TRUE(styleElectronItem("Vumo", 14));
  sim::ButtonState state = button();
  EXPECT_EQ(state.fontSize, 14);
  // A leading spacer attachment 2 wide and 0 high, followed by one run with the title text at the
  // new size.
  ASSERT_EQ(state.attributedTitle.runs.size(), 2u);
  const p::TextRun& spacer = state.attributedTitle.runs[0];
  ASSERT_TRUE(spacer.attachmentBounds);
  EXPECT_EQ(spacer.attachmentBounds->width, 2.0);
  EXPECT_EQ(spacer.attachmentBounds->height, 0.0);
  EXPECT_EQ(state.attributedTitle.runs[1].text, "12:30");
  EXPECT_EQ(state.attributedTitle.runs[1].fontSize, 14);
  // The label joins tool tip and title with one space: "Vumo" + " " + "12:30".
  EXPECT_EQ(state.accessibilityLabel, "Vumo 12:30");
  // The item view takes the button's x and width from {4, 0, 48, 22} in SetUp.
  p::Rect frame = p::viewFrame(kItemView);
  EXPECT_EQ(frame.x, 4);
  EXPECT_EQ(frame.width, 48);
}

TEST_F(StatusBarTest, FontSizeMustLieBetween10And28) {
  const struct {
    double size;
    bool styled;
  } cases[] = {{9.99, false}, {28.01, false}, {NAN, false}, {10, true}, {28, true}};
  for (const auto& c : cases) {
    // SetUp is called again so each size starts on a fresh desktop with an unstyled button. 9.99
    // and 28.01 fall just outside the bounds, NaN is refused, and 10 and 28 are inclusive.
    SetUp();
    EXPECT_EQ(styleElectronItem("Vumo", c.size), c.styled) << c.size;
    EXPECT_EQ(button().accessibilityLabel.has_value(), c.styled) << c.size;
  }
}

TEST_F(StatusBarTest, ToolTipMustMatchExactly) {
  // Matching is case sensitive, and an empty name finds nothing while no view has an empty tool
  // tip.
  EXPECT_FALSE(styleElectronItem("vumo", 14));
  EXPECT_FALSE(styleElectronItem("", 14));
  // An empty tool tip matches an empty tool tip, never a missing one.
  sim::addView(0x210, "StatusItemView", std::nullopt, {});
  sim::addSubview(kContent, 0x210);
  // 0x210 has no tool tip at all, so the empty name still finds nothing; 0x220 below has an empty
  // one and is styled.
  EXPECT_FALSE(styleElectronItem("", 14));
  addItem(0x220, "", 0x320, 0x420, "x");
  sim::addSubview(kContent, 0x220);
  EXPECT_TRUE(styleElectronItem("", 14));
  EXPECT_EQ(button(0x420).accessibilityLabel, " x");  // only trailing space is trimmed
}

TEST_F(StatusBarTest, UnusableMatchIsSkippedForALaterOne) {
  // Same tool tip: one with no ivar, one with the wrong type, one with a nil item; then a good one.
  sim::addView(0x500, "NSView", std::nullopt, {});
  sim::addSubview(kContent, 0x500);
  sim::addView(0x510, "StatusItemView", "Other", {});
  sim::addView(0x511, "StatusItemView", "Other", {});
  sim::setInstanceVariable(0x511, "statusItem_", "@\"NSObject\"", kItem);
  sim::addView(0x512, "StatusItemView", "Other", {});
  sim::setInstanceVariable(0x512, "statusItem_", "@\"NSStatusItem\"", 0);
  for (p::ObjectRef v : {0x510, 0x511, 0x512}) sim::addSubview(0x500, v);
  addItem(0x520, "Other", 0x620, 0x720, "ok");
  sim::addSubview(0x500, 0x520);
  EXPECT_TRUE(styleElectronItem("Other", 12));
  EXPECT_EQ(button(0x720).accessibilityLabel, "Other ok");
  // The SetUp item with tip "Vumo" is left alone.
  EXPECT_FALSE(button().accessibilityLabel);
}

TEST_F(StatusBarTest, EmptyTitleGetsFontAndLabelWithoutSpacer) {
  // Replaces SetUp's button with one whose title is empty.
  sim::addButton(kButton, "", 13, {});
  ASSERT_TRUE(styleElectronItem("Vumo", 16));
  EXPECT_EQ(button().fontSize, 16);
  EXPECT_TRUE(button().attributedTitle.runs.empty());
  // With no title nothing follows the tool tip, so the label is just "Vumo" without a trailing
  // space.
  EXPECT_EQ(button().accessibilityLabel, "Vumo");
}

TEST_F(StatusBarTest, StylingTwiceLeavesOneSpacer) {
  // Three leading replacement characters collapse to one spacer on the first pass; the second pass
  // finds that spacer and adds no other.
  sim::addButton(kButton, kFffc + kFffc + kFffc + "9 AM", 13, {});
  ASSERT_TRUE(styleElectronItem("Vumo", 14));
  sim::ButtonState once = button();
  ASSERT_TRUE(styleElectronItem("Vumo", 14));
  sim::ButtonState twice = button();
  EXPECT_EQ(once.attributedTitle.string(), kFffc + "9 AM");
  EXPECT_EQ(twice.attributedTitle.string(), once.attributedTitle.string());
  EXPECT_EQ(twice.accessibilityLabel, "Vumo 9 AM");
}

TEST_F(StatusBarTest, RefusesOffTheMainThread) {
  bool styled = true;
  // Off the main thread styling returns false and leaves the button without a label.
  std::thread([&] { styled = styleElectronItem("Vumo", 14); }).join();
  EXPECT_FALSE(styled);
  EXPECT_FALSE(button().accessibilityLabel);
}

TEST(StatusBarText, TrimsUnicodeWhiteSpaceAndLeadingAttachments) {
  // Space, tab, newline and the escaped characters after them are all removed from the end.
  EXPECT_EQ(trimTrailingWhiteSpace("Vumo \t\n\xE3\x80\x80\xC2\xA0"), "Vumo");
  EXPECT_EQ(trimTrailingWhiteSpace("Vumo \xE2\x80\x8B"), "Vumo \xE2\x80\x8B");  // ZWSP is not
  // A string of only spaces trims to empty.
  EXPECT_EQ(trimTrailingWhiteSpace("   "), "");
  // Only replacement characters at the start are removed; the one after "a" stays.
  EXPECT_EQ(removeLeadingObjectReplacements(kFffc + kFffc + "a" + kFffc), "a" + kFffc);
}

}  // namespace
}  // namespace vumo::darwin
