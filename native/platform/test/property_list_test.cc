// Property lists as the system's code reads them: nested dictionaries and arrays keep their
// values and order; bytes that hold no property list read as nothing.
#include "vumo/platform/property_list.h"

#include <plist/plist.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../../testing/binary_plist.h"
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

}  // namespace
}  // namespace vumo::platform
