/*
 * Checks the OCR module from pure functions up to the real recognizer. Language selection and box
 * conversion are checked by table, recognize_text_on against a simulated recognizer, the
 * process-wide version cache, and PNG fixtures read from the source tree. The simulated tests
 * install supported languages, scripted observations and an optional error, then call
 * recognize_text_on with an explicit version. They then inspect the outcome and the last request
 * the simulation recorded. Major versions 13 and later are expected to report "auto" and send no
 * languages; older ones send the selected tags.
 */
#include "recognize_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "vumo/platform/sim_control.h"

namespace vumo::ocr {
namespace {

namespace sim = platform::sim;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

// Each row lists requested tags, supported tags and the expected selection. "eng-US" starts with
// "en" but goes on with "g", not "-", so the first true extension, "en-GB", wins. "zh-Hant-TW"
// neither equals nor prefixes anything, so the primary-subtag pass takes the first "zh" entry,
// "zh-Hans".
TEST(SelectLanguages, ThreePassesPerRequestedLanguage) {
  struct Case {
    Strings requested, supported, expected;
  };
  const Case cases[] = {
      {{"zh-hans", "EN-us"}, {"en-US", "zh-Hans"}, {"zh-Hans", "en-US"}},  // exact, any case
      {{"EN"}, {"fr-FR", "en-US"}, {"en-US"}},                             // prefix
      {{"en"}, {"en-US", "en"}, {"en"}},                  // an equal tag beats a prefix
      {{"en"}, {"eng-US", "en-GB", "en-US"}, {"en-GB"}},  // the prefix must end at "-"
      {{"en-GB", "en-AU"}, {"en-US"}, {"en-US"}},         // primary subtag, once
      {{"zh-Hant-TW"}, {"en-US", "zh-Hans", "zh-Hant"}, {"zh-Hans"}},  // first in list order
      {{"xx", "en-US", "yy"}, {"en-US"}, {"en-US"}},                   // unknown tags dropped
      {{"xx-YY"}, {"en-US"}, {}},
      {{""}, {"en-US"}, {}},
      {{"en-US"}, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(select_languages(c.requested, c.supported), c.expected)
        << ::testing::PrintToString(c.requested) << " of " << ::testing::PrintToString(c.supported);
  }
}

TEST(LineFromObservation, TopLeftBoxesClampedAndEmptyTextsSkipped) {
  struct Case {
    double y, height, expectedY;
  };
  // Boxes come in from the bottom-left and leave with y = 1 - (y + height) clamped to [0, 1]. For
  // example, 0.8 + 0.5 gives -0.3, which clamps to 0, and -0.3 + 0.2 gives 1.1, which clamps to 1.
  for (const Case& c : {Case{0.25, 0.5, 0.25}, Case{0.5, 0.5, 0.0}, Case{0.8, 0.5, 0.0},
                        Case{-0.3, 0.2, 1.0}, Case{0, 0, 1.0}}) {
    TextLine line;
    // The observation is a list of candidates, each a text and a confidence, then the box as x, y,
    // width, height. Here x, width and height pass through unchanged.
    ASSERT_TRUE(line_from_observation({{{"a", 0.5f}}, {0.1, c.y, 0.3, c.height}}, line));
    EXPECT_DOUBLE_EQ(line.y, c.expectedY) << c.y << " + " << c.height;
    EXPECT_DOUBLE_EQ(line.x, 0.1);
    EXPECT_DOUBLE_EQ(line.width, 0.3);
    EXPECT_DOUBLE_EQ(line.height, c.height);
  }
  TextLine line;
  ASSERT_TRUE(line_from_observation({{{"best", 0.9f}, {"other", 0.1f}}, {}}, line));
  EXPECT_EQ(line.text, "best");
  EXPECT_FLOAT_EQ(line.confidence, 0.9f);
  // Only the first candidate counts: an empty first text makes the observation fail even with a
  // usable second one.
  EXPECT_FALSE(line_from_observation({{{"", 1.0f}, {"second", 0.5f}}, {}}, line));
  EXPECT_FALSE(line_from_observation({{}, {}}, line));
}

class RecognizeWithSimulatedRecognizer : public ::testing::Test {
 protected:
  void SetUp() override { sim::resetDesktop(); }
  void TearDown() override { sim::resetDesktop(); }

  // The version is passed in, so these tests choose the branch without touching the cached
  // version.
  RecognizeTask run(platform::OperatingSystemVersion version,
                    Strings languages = {"zh-Hans", "en-US"}, bool correct = true) {
    RecognizeTask task;
    task.image = {1, 2, 3};
    task.languages = std::move(languages);
    task.correctLanguage = correct;
    recognize_text_on(task, version);
    return task;
  }
};

TEST_F(RecognizeWithSimulatedRecognizer, NewerSystemsDetectTheLanguageThemselves) {
  // The empty-text and candidate-less observations are dropped, leaving two lines, whose tops
  // trace as 1 - (0.75 + 0.25) = 0 and 1 - (0.25 + 0.5) = 0.25.
  sim::useSimulatedTextRecognizer({Strings{"en-US"},
                                   {{{{"first", 0.75f}}, {0.1, 0.75, 0.5, 0.25}},
                                    {{{"", 1.0f}}, {}},
                                    {{}, {}},
                                    {{{"second", 0.5f}}, {0, 0.25, 1, 0.5}}},
                                   std::nullopt});
  // On 13.0 the unsupported request "xx-unknown" does not fail, since no selection is made, and
  // correctLanguage false reaches the request as usesLanguageCorrection.
  RecognizeTask task = run({13, 0, 0}, {"xx-unknown"}, false);
  auto& result = std::get<RecognizeResult>(task.outcome);
  EXPECT_EQ(result.language, "auto");
  ASSERT_EQ(result.lines.size(), 2u);
  EXPECT_EQ(result.lines[0].text, "first");
  EXPECT_DOUBLE_EQ(result.lines[0].y, 0.0);
  EXPECT_EQ(result.lines[1].text, "second");
  EXPECT_DOUBLE_EQ(result.lines[1].y, 0.25);
  auto request = sim::lastTextRecognitionRequest();
  ASSERT_TRUE(request.has_value());
  EXPECT_TRUE(request->automaticallyDetectsLanguage);
  EXPECT_TRUE(request->recognitionLanguages.empty());
  EXPECT_FALSE(request->usesLanguageCorrection);
  EXPECT_EQ(request->recognitionLevel, platform::kTextRecognitionLevelAccurate);
}

TEST_F(RecognizeWithSimulatedRecognizer, OlderSystemsPassTheSelectedLanguages) {
  sim::useSimulatedTextRecognizer({Strings{"en-US", "fr-FR", "zh-Hans"}, {}, std::nullopt});
  // On 12.6 the default request zh-Hans, en-US keeps its order against the supported list, and the
  // reported language is the first selected tag.
  RecognizeTask task = run({12, 6, 0});
  EXPECT_EQ(std::get<RecognizeResult>(task.outcome).language, "zh-Hans");
  EXPECT_TRUE(std::get<RecognizeResult>(task.outcome).lines.empty());
  auto request = sim::lastTextRecognitionRequest();
  EXPECT_FALSE(request->automaticallyDetectsLanguage);
  EXPECT_TRUE(request->usesLanguageCorrection);
  EXPECT_THAT(request->recognitionLanguages, ElementsAre("zh-Hans", "en-US"));
}

TEST_F(RecognizeWithSimulatedRecognizer, FailuresCarryTheirTexts) {
  sim::useSimulatedTextRecognizer({Strings{"en-US"}, {}, std::nullopt});
  EXPECT_EQ(std::get<std::string>(run({12, 0, 0}, {"de", "xx"}).outcome),
            "no requested language is supported by Vision");
  // A failed language query is reported the same as an empty selection.
  sim::useSimulatedTextRecognizer({std::nullopt, {}, std::nullopt});  // the query fails
  EXPECT_EQ(std::get<std::string>(run({11, 7, 0}).outcome),
            "no requested language is supported by Vision");
  sim::useSimulatedTextRecognizer({Strings{"en-US"}, {}, std::string("cannot decode")});
  // Recognizer errors are prefixed. On 12.0 the "en" request first selects "en-US" by extension,
  // so this failure comes from the request, not from selection.
  EXPECT_EQ(std::get<std::string>(run({14, 0, 0}).outcome), "Vision request failed: cannot decode");
  EXPECT_EQ(std::get<std::string>(run({12, 0, 0}, {"en"}).outcome),
            "Vision request failed: cannot decode");
}

// The first read should stick, which holds only when nothing earlier in the process read the
// version.
TEST(CachedSystemVersion, ReadOncePerProcess) {
  sim::setOperatingSystemVersion({12, 6, 1});
  platform::OperatingSystemVersion first = cached_system_version();
  sim::setOperatingSystemVersion({15, 0, 0});
  platform::OperatingSystemVersion later = cached_system_version();
  sim::resetDesktop();
  EXPECT_EQ(first.majorVersion, 12);
  EXPECT_EQ(first.minorVersion, 6);
  EXPECT_EQ(first.patchVersion, 1);
  EXPECT_EQ(later.majorVersion, 12);
  EXPECT_EQ(later.minorVersion, 6);
}

// Pictures of printed text, rendered once and kept in the tree: the English one with Leptonica's
// built-in bitmap font, the Chinese one with WenQuanYi Micro Hei through FreeType.
std::vector<uint8_t> fixture(const std::string& name) {
  const char* root = std::getenv("VUMO_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/native/vumo-ocr/test/fixtures/" + name,
                   std::ios::binary);
  // An unopened file yields an empty vector rather than an error.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two lines of black text on white, 720 x 190 pixels: "Hello Vumo 2026" with its top near
// y = 11 and "Screen text" below it, both starting at x = 30.
std::vector<uint8_t> printedText() { return fixture("printed-text.png"); }

TEST(RealRecognizer, ReadsPrintedEnglishWithBoxesFromTheBottomLeft) {
  sim::resetDesktop();
  std::string error;
  auto supported = platform::supportedRecognitionLanguages(0, &error);
  ASSERT_TRUE(supported.has_value()) << error;
  EXPECT_THAT(*supported, ::testing::IsSupersetOf({"en-US", "zh-Hans"}));

  std::vector<uint8_t> png = printedText();
  ASSERT_FALSE(png.empty());
  ::testing::internal::CaptureStderr();
  RecognizeTask task;
  task.image = png;
  recognize_text_on(task, {15, 0, 0});
  RecognizeTask garbage;
  garbage.image = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  recognize_text_on(garbage, {15, 0, 0});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the recognizer wrote diagnostics";

  auto* result = std::get_if<RecognizeResult>(&task.outcome);
  ASSERT_NE(result, nullptr) << std::get<std::string>(task.outcome);
  EXPECT_EQ(result->language, "auto");
  ASSERT_EQ(result->lines.size(), 2u);
  EXPECT_EQ(result->lines[0].text, "Hello Vumo 2026");
  EXPECT_EQ(result->lines[1].text, "Screen text");
  for (const TextLine& line : result->lines) {
    EXPECT_GT(line.confidence, 0.5f);
    EXPECT_LE(line.confidence, 1.0f);
    // 30 / 720, about 0.042, is both lines' left edge within 0.02; 62 / 190, about 0.33, is the
    // expected height.
    EXPECT_NEAR(line.x, 30.0 / 720, 0.02);
    EXPECT_GT(line.width, 0.3);
    EXPECT_LE(line.x + line.width, 1.0 + 1e-9);
    EXPECT_NEAR(line.height, 62.0 / 190, 0.1);
  }
  // 11 / 190 is about 0.058, the first line's top measured from the image top, which holds only
  // after the box is flipped.
  EXPECT_NEAR(result->lines[0].y, 11.0 / 190, 0.05);
  EXPECT_GT(result->lines[1].y, result->lines[0].y + 0.2);

  EXPECT_THAT(std::get<std::string>(garbage.outcome), StartsWith("Vision request failed: "));
}

// On 12.0, "EN" selects "en-US" by extension, ignoring case, and that tag becomes the reported
// language.
TEST(RealRecognizer, OlderSystemsRecognizeWithTheSelectedLanguages) {
  sim::resetDesktop();
  RecognizeTask task;
  task.image = printedText();
  task.languages = {"EN"};
  task.correctLanguage = false;
  recognize_text_on(task, {12, 0, 0});
  auto* result = std::get_if<RecognizeResult>(&task.outcome);
  ASSERT_NE(result, nullptr) << std::get<std::string>(task.outcome);
  EXPECT_EQ(result->language, "en-US");
  ASSERT_FALSE(result->lines.empty());
  EXPECT_EQ(result->lines[0].text, "Hello Vumo 2026");
}

// Two lines of simplified Chinese, 360 x 150 pixels: "屏幕文字识别" and "你好世界".
TEST(RealRecognizer, ReadsChineseWithoutBlanksBetweenCharacters) {
  sim::resetDesktop();
  // The same image goes through both branches, and the second line's top should be near 82 / 150,
  // about 0.55, in each.
  for (platform::OperatingSystemVersion version :
       {platform::OperatingSystemVersion{15, 0, 0}, platform::OperatingSystemVersion{12, 0, 0}}) {
    RecognizeTask task;
    task.image = fixture("printed-chinese.png");
    task.languages = {"zh-Hans", "en-US"};
    recognize_text_on(task, version);
    auto* result = std::get_if<RecognizeResult>(&task.outcome);
    ASSERT_NE(result, nullptr) << std::get<std::string>(task.outcome);
    EXPECT_EQ(result->language, version.majorVersion >= 13 ? "auto" : "zh-Hans");
    ASSERT_EQ(result->lines.size(), 2u);
    EXPECT_EQ(result->lines[0].text, "屏幕文字识别");
    EXPECT_EQ(result->lines[1].text, "你好世界");
    EXPECT_NEAR(result->lines[1].y, 82.0 / 150, 0.05);
  }
}

}  // namespace
}  // namespace vumo::ocr
