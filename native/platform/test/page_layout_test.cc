// The real recognizer analyses a page's layout before it reads it: blocks of text that stand
// apart come back as lines of their own, block by block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../posix/tesseract.h"

namespace vumo::platform {
namespace {

using Bytes = std::vector<uint8_t>;

// A heading, two columns of four lines of 14 px text side by side, and a caption under the
// right one (900 x 300, grey); the grey copy of the benchmark's `en-columns`.
Bytes twoColumns() {
  const char* root = std::getenv("VUMO_SOURCE_DIR");
  std::ifstream in(
      std::string(root ? root : ".") + "/native/vumo-ocr/test/fixtures/two-columns.png",
      std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(PageLayout, ColumnsAreReadOneAfterTheOther) {
  const Bytes page = twoColumns();
  ASSERT_FALSE(page.empty());
  TextRecognitionRequest request;
  request.recognitionLanguages = {"en-US"};
  std::vector<RecognizedTextObservation> results;
  std::string description;
  ASSERT_TRUE(
      tesseract_recognizer::perform(request, page.data(), page.size(), results, description))
      << description;
  std::vector<std::string> lines;
  for (const auto& observation : results) lines.push_back(observation.candidates[0].string);
  const std::vector<std::string> left = {"The installer now keeps", "the previous copy until the",
                                         "new one has started, and", "restores it when it fails."};
  const std::vector<std::string> right = {"Shared items arrive in", "the order they were sent,",
                                          "with their names kept", "as the sender wrote them."};
  std::vector<std::string> expected = {"Release notes"};
  expected.insert(expected.end(), left.begin(), left.end());
  expected.insert(expected.end(), right.begin(), right.end());
  expected.push_back("Version 4.2, December 2026");
  ASSERT_EQ(lines, expected);
  for (size_t i = 1; i <= 8; ++i) {
    const Rect& box = results[i].boundingBox;
    if (i <= 4) {
      EXPECT_LT(box.x + box.width, 0.5) << lines[i];
    } else {
      EXPECT_GT(box.x, 0.5) << lines[i];
    }
  }
}

}  // namespace
}  // namespace vumo::platform
