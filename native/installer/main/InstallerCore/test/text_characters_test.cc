/*
 * Table-driven checks of the text helpers: isUtf8 must accept only well-formed encodings, with the
 * empty string and an embedded NUL counting as valid; isNumericCharacter must accept one numeric
 * character from any script and reject empty, non-numeric or malformed input; and lowercaseUuid
 * must give 36 characters drawn only from lowercase hex digits and hyphens.
 */
#include "vumo/installer/text_characters.h"

#include <gtest/gtest.h>

namespace vumo::installer {
namespace {

TEST(TextCharactersTest, Utf8IsWellFormedOnly) {
  struct Case {
    std::string bytes;
    bool utf8;
  };
  const Case cases[] = {
      {"", true},
      {"1234", true},
      {std::string("a\0b", 3), true},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", true},  // é, 中, an emoji
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xC3", false},                                 // cut short
      {"\xC0\xAF", false},                             // overlong "/"
      {"\xE0\x80\xAF", false},                         // overlong "/"
      {"\xED\xA0\x80", false},                         // a surrogate
      {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
      {"\xFF\xFE", false},
      {"\x80", false},
  };
  // The byte string is printed on failure, so a failing row can be told apart from the others.
  for (const Case& c : cases) EXPECT_EQ(isUtf8(c.bytes), c.utf8) << testing::PrintToString(c.bytes);
}

TEST(TextCharactersTest, NumericCharactersOfAnyScriptAndLowercaseUuids) {
  for (const char* numeric : {"7", "\xD9\xA3", "\xE2\x85\xA2", "\xC2\xBD", "\xE4\xB8\x89"}) {
    EXPECT_TRUE(isNumericCharacter(numeric)) << numeric;  // 7, Arabic-Indic 3, Ⅲ, ½, 三
  }
  for (const char* other : {"", "a", "-", "\xFF"}) EXPECT_FALSE(isNumericCharacter(other)) << other;
  const std::string uuid = lowercaseUuid();
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos) << uuid;
  // Two calls in a row must differ, so a constant or cached value fails here.
  EXPECT_NE(uuid, lowercaseUuid());
}

}  // namespace
}  // namespace vumo::installer
