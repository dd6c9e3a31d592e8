// Company records through the codec: a project read without its workspace mode or icon, in
// object and array form, and written back with every key.
#include "domain/company/records.h"

#include <gtest/gtest.h>

#include "utils/json_reader.h"
#include "utils/record.h"

namespace nuvra::domain::company {
namespace {

TEST(CompanyProjectRecord, WorkspaceModeAndIconTakeTheirDefaults) {
  const std::string tail = R"("slug":"s","name":"N","summary":"","status":"active",)"
                           R"("createdBy":"u","updatedBy":"u","createdAt":"t","updatedAt":"t",)"
                           R"("archivedAt":null})";
  const std::string head = R"({"id":"p","tenantId":"t","companyId":"c","ownerRoleId":null,)"
                           R"("workspaceRoot":null,)";
  auto bare = from_json_value<Project>(*json::parse(head + tail));
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(bare->workspace_mode, "managed");
  EXPECT_FALSE(bare->icon_url);
  EXPECT_EQ(to_json_text(*bare), head + R"("workspaceMode":"managed","iconUrl":null,)" + tail);
  auto again = from_json_text<Project>(to_json_text(*bare));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *bare);

  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {R"(["p","t","c",null,null,"local",null,"s","N","","a","u","u","t","t",null])", ""},
      // Array form: the workspace mode may be left out only once the array ends before it.
      {R"(["p","t","c",null,null])",
       "invalid length 7, expected struct Project with 16 elements"},
      {head + R"("workspaceMode":null,)" + tail, "invalid type: null, expected a string"},
      {R"({"id":"p"})", "missing field `tenantId`"},
  };
  for (const Case& c : cases) {
    auto read = from_json_value<Project>(*json::parse(c.text));
    EXPECT_EQ(read ? "" : read.error().text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace nuvra::domain::company
