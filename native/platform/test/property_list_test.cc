// Property lists as the system's code reads them: nested dictionaries and arrays keep their
// values and order; bytes that hold no property list read as nothing.
#include "vumo/platform/property_list.h"

#include <plist/plist.h>

#include <cstdlib>

#include "gtest/gtest.h"

namespace vumo::platform {
namespace {

using Kind = PropertyListValue::Kind;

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

}  // namespace
}  // namespace vumo::platform
