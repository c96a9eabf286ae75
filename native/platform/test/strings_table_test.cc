/*
 * Tests parseStringsTable on each form it accepts and on the inputs it must refuse. The text form
 * is checked for escapes, comments, bare tokens and duplicate keys. The same entry is checked as
 * UTF-8 with and without a mark and as UTF-16 in both byte orders, with or without a byte-order
 * mark. Property lists are checked in XML and binary form. Refusals return empty and set the
 * optional error string. Inputs that could crash the parser run inside runBounded, so a crash
 * shows up as a failed exit status rather than ending the test run.
 */
#include "vumo/platform/strings_table.h"

#include <gtest/gtest.h>

#include <string>

#include "../../testing/binary_plist.h"
#include "../../testing/bounded_child.h"

namespace vumo::platform {
namespace {

// Splits each code unit into high and low bytes in the chosen order: 'k' (0x006B) becomes 00 6B
// big-endian and 6B 00 little-endian. The mark U+FEFF gives FE FF or FF FE.
std::string utf16(const std::u16string& text, bool bigEndian, bool mark) {
  std::string out;
  auto put = [&](char16_t u) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
  };
  if (mark) put(0xFEFF);
  for (char16_t u : text) put(u);
  return out;
}

// The two \U escapes form a surrogate pair that must combine into one four-byte UTF-8 character.
// \101 is octal 65, 'A'. An entry with no value maps the key to itself. For a repeated key, the
// later entry wins.
TEST(StringsTable, ReadsEntriesCommentsAndEscapes) {
  const std::string text =
      "/* The window */\n"
      "\"installer.window.title\" = \"Vumo Installer\";\n"
      "// a line comment\n"
      "\"a\" = \"tab\\tnewline\\nquote\\\"backslash\\\\\";\n"
      "\"unicode\" = \"\\U2026 and \\UD83D\\UDE00\";\n"
      "bare_key = bare.value;\n"
      "\"octal\" = \"\\101\";\n"
      "\"alone\";\n"
      "\"dup\" = \"first\"; \"dup\" = \"second\";\n";
  auto table = parseStringsTable(text);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->at("installer.window.title"), "Vumo Installer");
  EXPECT_EQ(table->at("a"), "tab\tnewline\nquote\"backslash\\");
  EXPECT_EQ(table->at("unicode"), "\u2026 and \U0001F600");
  EXPECT_EQ(table->at("bare_key"), "bare.value");
  EXPECT_EQ(table->at("octal"), "A");
  EXPECT_EQ(table->at("alone"), "alone");
  EXPECT_EQ(table->at("dup"), "second");
}

TEST(StringsTable, ReadsEveryEncoding) {
  const std::u16string text = u"\"k\" = \"Installing Vumo\u2026\"; /* \u4E2D */";
  const std::string expected = "Installing Vumo\u2026";
  std::string utf8 = "\"k\" = \"Installing Vumo\u2026\"; /* \u4E2D */";
  for (const std::string& bytes :
       {utf8, "\xEF\xBB\xBF" + utf8, utf16(text, true, true), utf16(text, false, true),
        utf16(text, true, false), utf16(text, false, false)}) {
    auto table = parseStringsTable(bytes);
    ASSERT_TRUE(table) << bytes;
    EXPECT_EQ(table->at("k"), expected);
  }
}

TEST(StringsTable, ReadsPropertyListForm) {
  auto table = parseStringsTable(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>k</key><string>v\u2026</string><key>n</key><integer>1</integer></dict></plist>");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->at("k"), "v\u2026");
  // A value that is not a string, such as the integer here, is left out of the table rather than
  // refused.
  EXPECT_EQ(table->count("n"), 0u);
}

// A table in property-list form nested far deeper than any real one is refused, not parsed.
TEST(StringsTable, RefusesDeeplyNestedPropertyListForm) {
  std::string xml = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>k</key>";
  // 200000 levels of nesting are refused with the same message as a non-dictionary root.
  for (int i = 0; i < 200000; ++i) xml += "<dict><key>k</key>";
  xml += "<string>v</string>";
  for (int i = 0; i < 200000; ++i) xml += "</dict>";
  std::string error;
  EXPECT_FALSE(parseStringsTable(xml + "</dict></plist>", &error));
  EXPECT_EQ(error, "property list is not a dictionary");
}

// A table in property-list form whose text or key holds a NUL is refused, never read into a
// crash.
TEST(StringsTable, RefusesPropertyListFormWithANulInAText) {
  using namespace std::string_literals;
  namespace bplist = vumo::testing::bplist;
  for (const std::string& bytes : {
           bplist::list({bplist::dictionary({{1, 2}}), bplist::ascii("k"), bplist::utf16(u"v\0"s)}),
           bplist::list({bplist::dictionary({{1, 2}}), bplist::utf16(u"k\0"s), bplist::ascii("v")}),
           "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>k</key><string>v\0</string>"
           "</dict></plist>"s,
       }) {
    // Runs in a bounded child so that a crash on the NUL shows as an exit other than "exit 0".
    const int status = vumo::testing::runBounded([&] {
      std::string error;
      return !parseStringsTable(bytes, &error) && error == "property list is not a dictionary";
    });
    EXPECT_EQ(vumo::testing::describeExit(status), "exit 0") << bytes;
  }
}

// Keys and values are UTF-8 whatever the form: a table in property-list form whose text is not,
// as libplist hands it on, is refused as a text form is.
TEST(StringsTable, RefusesPropertyListFormWhoseTextIsNotUtf8) {
  using namespace std::string_literals;
  namespace bplist = vumo::testing::bplist;
  // Each entry holds a byte sequence that is not valid UTF-8: a stray 0xFF, 0xC3 followed by a
  // non-continuation byte, a lone continuation byte, or a lead byte with nothing after it.
  for (const std::string& bytes : {
           "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>k</key>"
           "<string>v\xFF</string></dict></plist>"s,
           "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>k\xC3\x28</key>"
           "<string>v</string></dict></plist>"s,
           bplist::list({bplist::dictionary({{1, 2}}), bplist::ascii("k"), bplist::ascii("v\x94")}),
           bplist::list({bplist::dictionary({{1, 2}}), bplist::ascii("k\xE9"), bplist::ascii("v")}),
       }) {
    std::string error;
    EXPECT_FALSE(parseStringsTable(bytes, &error)) << bytes;
    EXPECT_EQ(error, "property list text is not UTF-8") << bytes;
  }
  // A key whose value is no text is passed over, whatever its bytes.
  auto table = parseStringsTable(
      "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>\xFF</key><integer>1</integer>"
      "<key>k</key><string>v</string></dict></plist>");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), 1u);
}

TEST(StringsTable, RefusesBrokenTables) {
  for (const std::string& bytes : {
           std::string("\"k\" = \"v\""),            // no semicolon
           std::string("\"k\" = \"unterminated;"),  // open quote
           std::string("\"k\" \"v\";"),             // no equals sign
           std::string("/* open comment"),          //
           std::string("\"k\" = \"\xC3\x28\";"),    // invalid UTF-8
           std::string("\xFE\xFF\xD8\x00"),         // lone surrogate
       }) {
    std::string error;
    EXPECT_FALSE(parseStringsTable(bytes, &error)) << bytes;
    EXPECT_FALSE(error.empty());
  }
  // Whitespace and comments alone make an empty table, not a failure.
  auto empty = parseStringsTable("  /* nothing */ ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace vumo::platform
