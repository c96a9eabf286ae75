// The extension is signed with the sandbox and nothing else: no application groups, no
// keychain access groups.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <fstream>
#include <sstream>

namespace {

TEST(ShareEntitlements, HoldOnlyTheAppSandbox) {
  std::ifstream in(VUMO_PELL_SHARE_ENTITLEMENTS);
  std::stringstream xml;
  xml << in.rdbuf();
  std::string text = xml.str();
  plist_t root = nullptr;
  plist_from_xml(text.data(), static_cast<uint32_t>(text.size()), &root);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(plist_get_node_type(root), PLIST_DICT);
  EXPECT_EQ(plist_dict_get_size(root), 1u);
  plist_t sandbox = plist_dict_get_item(root, "com.apple.security.app-sandbox");
  ASSERT_NE(sandbox, nullptr);
  uint8_t value = 0;
  plist_get_bool_val(sandbox, &value);
  EXPECT_TRUE(value);
  plist_free(root);
}

}  // namespace
