// Property lists as the system's code reads them: nested dictionaries and arrays keep their
// values and order; bytes that hold no property list read as nothing.
#include "vumo/platform/property_list.h"

#include <plist/plist.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../../testing/binary_plist.h"
#include "../../testing/bounded_child.h"
#include "../../testing/costly_plists.h"
#include "../posix/property_list_bytes.h"
#include "gtest/gtest.h"

namespace vumo::platform {
namespace {

using Kind = PropertyListValue::Kind;
namespace bplist = vumo::testing::bplist;

constexpr const char* kListing =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><dict>\n"
    "<key>framework</key><string>0</string>\n"
    "<key>images</key><array>\n"
    "  <dict><key>image-path</key><string>/Users/a/Vumo 1.2.dmg</string>\n"
    "    <key>writeable</key><false/><key>size</key><integer>-3</integer>\n"
    "    <key>ratio</key><real>1.5</real><key>blob</key><data>AAE=</data>\n"
    "    <key>system-entities</key><array><dict><key>mount-point</key>"
    "<string>/Volumes/Vumo</string></dict></array></dict>\n"
    "</array></dict></plist>\n";

TEST(PropertyListTest, ReadsNestedValuesFromXmlAndBinary) {
  // The same list in the binary form.
  plist_t xml = nullptr;
  plist_from_xml(kListing, static_cast<uint32_t>(std::string_view(kListing).size()), &xml);
  ASSERT_NE(xml, nullptr);
  char* bin = nullptr;
  uint32_t binLength = 0;
  plist_to_bin(xml, &bin, &binLength);
  plist_free(xml);
  ASSERT_NE(bin, nullptr);
  const std::string binary(bin, binLength);
  free(bin);

  for (const std::string& bytes : {std::string(kListing), binary}) {
    std::optional<PropertyListValue> root = readPropertyList(bytes);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->kind, Kind::kDictionary);
    ASSERT_EQ(root->dictionary.size(), 2u);
    EXPECT_EQ(root->dictionary[0].first, "framework");
    EXPECT_EQ(root->member("framework")->string, "0");
    EXPECT_EQ(root->member("missing"), nullptr);

    const PropertyListValue* images = root->member("images");
    ASSERT_TRUE(images && images->kind == Kind::kArray && images->array.size() == 1);
    const PropertyListValue& image = images->array[0];
    EXPECT_EQ(image.member("image-path")->string, "/Users/a/Vumo 1.2.dmg");
    EXPECT_EQ(image.member("writeable")->kind, Kind::kBoolean);
    EXPECT_FALSE(image.member("writeable")->boolean);
    EXPECT_EQ(image.member("size")->integer, -3);
    EXPECT_EQ(image.member("ratio")->real, 1.5);
    EXPECT_EQ(image.member("blob")->kind, Kind::kOther);
    EXPECT_EQ(image.member("image-path")->member("x"), nullptr);  // not a dictionary
    const PropertyListValue* entities = image.member("system-entities");
    ASSERT_TRUE(entities && entities->array.size() == 1);
    EXPECT_EQ(entities->array[0].member("mount-point")->string, "/Volumes/Vumo");
  }
}

TEST(PropertyListTest, BytesWithoutAListReadAsNothing) {
  for (const char* bytes : {"", "not a property list", "<plist version=\"1.0\"><dict>"}) {
    EXPECT_FALSE(readPropertyList(bytes)) << bytes;
  }
}

std::string nestedXml(size_t depth, const std::string& open = "<array>",
                      const std::string& close = "</array>") {
  std::string xml = "<plist version=\"1.0\">";
  for (size_t i = 0; i < depth; ++i) xml += open;
  for (size_t i = 0; i < depth; ++i) xml += close;
  return xml + "</plist>";
}

// A binary list of `count` arrays, each holding `width` references to the next one (the last is
// empty): `width` 1 nests `count` deep, `width` 2 doubles at each level.
std::string chainedBinary(uint32_t count, uint8_t width, bool cycle = false) {
  std::vector<std::string> objects;
  for (uint32_t i = 0; i < count; ++i) {
    const bool last = i + 1 == count;
    objects.push_back(last && !cycle
                          ? bplist::array({})
                          : bplist::array(std::vector<uint32_t>(width, last ? 0 : i + 1)));
  }
  return bplist::list(objects);
}

// libplist recurses per level and builds every shared object anew: lists beyond any real one are
// refused before it sees them, whatever the form, and never crash the reader.
TEST(PropertyListTest, ListsTooDeepOrTooLargeReadAsNothing) {
  EXPECT_TRUE(readPropertyList(nestedXml(kMaxPropertyListDepth - 1)));  // the plist element too
  EXPECT_TRUE(readPropertyList(chainedBinary(kMaxPropertyListDepth, 1)));
  EXPECT_TRUE(readPropertyList(chainedBinary(16, 2)));
  const std::string refused[] = {
      nestedXml(kMaxPropertyListDepth), nestedXml(300000), nestedXml(300000, "<array>", ""),
      // Elements that another reading of the text could open without closing.
      nestedXml(300000, "<array a=\"/>\">"), nestedXml(300000, "<array a='/>'>"),
      nestedXml(300000, "<array><!DOCTYPE x [</array>]>"),
      nestedXml(300000, "<array><?x \"?>\" </array> ?>"),
      nestedXml(300000, "<array><!-- </array> --x>"), chainedBinary(kMaxPropertyListDepth + 1, 1),
      chainedBinary(300000, 1), chainedBinary(64, 2),  // 2^64 objects once expanded
      chainedBinary(4, 1, true),                       // a cycle
  };
  for (const std::string& bytes : refused) {
    EXPECT_FALSE(readPropertyList(bytes)) << bytes.substr(0, 80);
  }
  // Wide lists of many objects at little depth are read.
  std::string wide = "<plist><array>";
  for (int i = 0; i < 20000; ++i) wide += "<dict><key>k</key><true/></dict>";
  auto read = readPropertyList(wide + "</array></plist>");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->array.size(), 20000u);
  // As are the comments, declarations and instructions of hand-written lists.
  EXPECT_TRUE(readPropertyList(
      "<?xml version='1.0' encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST "
      "1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<!-- don't \" edit -->"
      "<plist version=\"1.0\"><dict><key>a</key><string><![CDATA[x]]></string></dict></plist>"));
}

std::string xmlDictionary(const std::string& key, const std::string& value) {
  return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>" + key + "</key>" + value +
         "</dict></plist>";
}

// libplist keeps a NUL inside a string or key and then asserts, when the text is read, that it is
// as long as the C string: such a list, in whichever form, reads as no list at all, never as a
// crash nor as a shortened text. Data may hold any bytes.
TEST(PropertyListTest, TextsHoldingANulReadAsNothing) {
  using namespace std::string_literals;
  // A dictionary with one entry, in a list of three objects.
  auto entry = [](const std::string& key, const std::string& value) {
    return bplist::list({bplist::dictionary({{1, 2}}), key, value});
  };
  struct Case {
    const char* form;
    std::string bytes;
    bool readable;
  };
  const Case cases[] = {
      {"XML string", xmlDictionary("a", "<string>x\0y</string>"s), false},
      {"XML string in a section", xmlDictionary("a", "<string><![CDATA[x\0y]]></string>"s), false},
      {"XML string, character reference", xmlDictionary("a", "<string>x&#0;y</string>"), false},
      {"XML string, hexadecimal reference", xmlDictionary("a", "<string>x&#x0;y</string>"), false},
      {"XML key", xmlDictionary("a\0b"s, "<string>x</string>"), false},
      {"XML key, character reference", xmlDictionary("a&#0;b", "<string>x</string>"), false},
      {"XML data", xmlDictionary("a", "<data>AAEA</data>"), true},
      {"binary ASCII string", entry(bplist::ascii("a"), bplist::ascii("x\0y"s)), false},
      {"binary UTF-16 string", entry(bplist::ascii("a"), bplist::utf16(u"x\0y"s)), false},
      {"binary UTF-16 string, long",
       entry(bplist::ascii("a"), bplist::utf16(u"0123456789abcdefghi\0"s)), false},
      {"binary ASCII key", entry(bplist::ascii("a\0b"s), bplist::ascii("x")), false},
      {"binary UTF-16 key", entry(bplist::utf16(u"a\0b"s), bplist::ascii("x")), false},
      {"binary UTF-16 key, not ASCII", entry(bplist::utf16(u"\u00e9\0"s), bplist::ascii("x")),
       false},
      {"binary key, nested",
       bplist::list({bplist::array({1}), bplist::dictionary({{2, 3}}), bplist::utf16(u"a\0"s),
                     bplist::ascii("x")}),
       false},
      {"binary data", entry(bplist::ascii("a"), bplist::data("x\0y"s)), true},
      // Forms this entry does not read at all.
      {"OpenStep", "{ a = \"x\\0y\"; \"b\\0\" = x; }", false},
      {"JSON", "{\"a\": \"x\\u0000y\", \"b\\u0000\": 1}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    EXPECT_EQ(parsePropertyListBytes(c.bytes) != nullptr, c.readable);
    // Every text of the list read in a child, so that an abort fails the case, not the run.
    const int status = vumo::testing::runBounded(
        [&] { return readPropertyList(c.bytes).has_value() == c.readable; });
    EXPECT_EQ(vumo::testing::describeExit(status), "exit 0");
  }
  // Texts without a NUL, in UTF-16, read as before.
  const std::optional<PropertyListValue> texts =
      readPropertyList(entry(bplist::utf16(u"\u00e9"), bplist::utf16(u"x\u2026y")));
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->member("\u00e9")->string, "x\u2026y");
}

// libplist copies a text or data object wherever it is referenced: a list of about 100 KB that
// refers 2048 times to one object of 48 KB would cost it about 100 MB (a UTF-16 text half as much
// again). Such lists are refused before libplist sees them; each is tried in a child whose growth
// is bounded, so that a reader spending what they claim fails the case, not the machine.
TEST(PropertyListTest, ListsExpandingBeyondAnyRealOneReadAsNothing) {
  const std::string large(48 << 10, 'x');
  const std::vector<uint32_t> references(2048, 1);
  struct Case {
    const char* form;
    std::string bytes;
  };
  const Case cases[] = {
      {"ASCII string", bplist::list({bplist::array(references), bplist::ascii(large)})},
      {"UTF-16 string", bplist::list({bplist::array(references),
                                      bplist::utf16(std::u16string(large.size() / 2, u'x'))})},
      {"data", bplist::list({bplist::array(references), bplist::data(large)})},
      {"key",
       bplist::list({bplist::dictionary(std::vector<std::pair<uint32_t, uint32_t>>(2048, {1, 2})),
                     bplist::ascii(large), bplist::ascii("x")})},
      {"through a shared array",
       bplist::list({bplist::array(std::vector<uint32_t>(64, 1)),
                     bplist::array(std::vector<uint32_t>(32, 2)), bplist::ascii(large)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    const int status =
        vumo::testing::runBounded([&] { return parsePropertyListBytes(c.bytes) == nullptr; });
    EXPECT_EQ(vumo::testing::describeExit(status), "exit 0");
  }
  // A large object referenced a few times is read.
  const auto read = readPropertyList(
      bplist::list({bplist::array(std::vector<uint32_t>(64, 1)), bplist::ascii(large)}));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->array.size(), 64u);
  EXPECT_EQ(read->array[63].string, large);
}

// Lists of under 1.3 MB that would cost libplist far more than their size: keys chosen to share
// one bucket of its dictionaries' hash table (each placed key compared with all before it), an
// array of many references to one object (built anew at each), one large text referenced again
// and again, a long XML text of many references (each replaced by moving the rest of the text).
// Those beyond the limits are refused; the others are read. Each is read in a child that may grow
// by at most 100 MiB and run for at most 10 s, far above what a read costs.
TEST(PropertyListTest, ListsCostLittleMoreThanTheirSize) {
  namespace costly = vumo::testing::costly;
  const std::vector<std::string> colliding = costly::collidingKeys(40000);
  const std::vector<std::string> some(colliding.begin(), colliding.begin() + 3000);
  const std::vector<std::string> fewer(colliding.begin(), colliding.begin() + 2000);
  const std::vector<std::pair<std::string, std::string>> entries{{"a", "x"}};
  // Eight dictionaries of `fewer` keys each: side by side in XML, one shared in binary.
  std::string xmlEight = "<plist version=\"1.0\"><array>";
  std::string dictionary = "<dict>";
  for (const std::string& key : fewer) dictionary += "<key>" + key + "</key><true/>";
  for (int i = 0; i < 8; ++i) xmlEight += dictionary + "</dict>";
  xmlEight += "</array></plist>";
  std::vector<std::string> objects{bplist::array(std::vector<uint32_t>(8, 1)), "",
                                   bplist::marker(0x0, 9)};
  std::vector<std::pair<uint32_t, uint32_t>> refs;
  for (const std::string& key : fewer) {
    refs.emplace_back(objects.size(), 2);
    objects.push_back(bplist::ascii(key));
  }
  objects[1] = bplist::dictionary(refs);
  const std::string binaryEight = bplist::list(objects);
  auto sharedText = [](uint32_t references) {
    return bplist::list({bplist::array(std::vector<uint32_t>(references, 1)),
                         bplist::ascii(std::string(1000000, '&'))});
  };
  auto sharedElement = [](uint32_t references) {
    return bplist::list({bplist::array(std::vector<uint32_t>(references, 1)), bplist::ascii("x")});
  };
  // A text of about 1 MB holding `count` references, which libplist's XML reader replaces one by
  // one, moving the rest of the text each time.
  auto referencesInText = [](size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += "&amp;";
    text.resize(1000000, 'x');
    return costly::xmlDictionary({{"a", text}});
  };
  struct Case {
    const char* list;
    std::string bytes;
    bool readable;
  };
  const Case cases[] = {
      {"40,000 colliding keys, XML", costly::xmlDictionary(entries, colliding), false},
      {"40,000 colliding keys, binary", costly::binaryDictionary(entries, colliding), false},
      {"3,000 colliding keys, XML", costly::xmlDictionary(entries, some), true},
      {"3,000 colliding keys, binary", costly::binaryDictionary(entries, some), true},
      {"2,000 colliding keys eight times, XML", xmlEight, false},
      {"2,000 colliding keys eight times, binary", binaryEight, false},
      {"262,141 references to one string", costly::sharedElementListing(262141), false},
      {"99,000 references to one string", sharedElement(99000), true},
      {"1 MB text referenced 63 times", sharedText(63), false},
      {"1 MB text referenced 4 times", sharedText(4), true},
      {"200,000 references in a 1 MB text, XML", referencesInText(200000), false},
      {"2,000 references in a 1 MB text, XML", referencesInText(2000), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_LT(c.bytes.size(), 1'300'000u);
    const int status = vumo::testing::runBounded(
        [&] {
          try {
            return readPropertyList(c.bytes).has_value() == c.readable;
          } catch (...) {  // out of memory
            return false;
          }
        },
        size_t{100} << 20, 10);
    EXPECT_EQ(vumo::testing::describeExit(status), "exit 0");
  }
  // What is read is read whole.
  const std::optional<PropertyListValue> array = readPropertyList(sharedElement(99000));
  ASSERT_TRUE(array);
  ASSERT_EQ(array->array.size(), 99000u);
  EXPECT_EQ(array->array.back().string, "x");
  const std::optional<PropertyListValue> keys =
      readPropertyList(costly::xmlDictionary(entries, some));
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->dictionary.size(), 3001u);
  EXPECT_EQ(keys->member(some.back())->kind, Kind::kBoolean);
}

}  // namespace
}  // namespace vumo::platform
