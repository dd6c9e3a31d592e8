// The resource picker: paging rules, status default, and the command over stored resources.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/connectors/connection_test_support.h"
#include "commands/connectors/resource_picker.h"
#include "storage/app_database.h"
#include "testing/commands/command_harness.h"
#include "utils/json_reader.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;
using domain::connectors::records::ResourceHandle;

std::vector<ResourceHandle> handles(int n) {
  std::vector<ResourceHandle> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)].id = "r" + std::to_string(i);
  return out;
}

TEST(ResourcePaging, CursorAndLimitRules) {
  struct Case {
    std::optional<std::string> cursor;
    std::optional<std::uint32_t> limit;
    std::size_t offset, size;
    std::optional<std::string> next;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 0, 25, "25"},
      {"25", std::nullopt, 25, 5, std::nullopt},
      {"abc", 10, 0, 10, "10"},
      {"-3", 10, 0, 10, "10"},
      {"+", 10, 0, 10, "10"},
      {"", 10, 0, 10, "10"},
      {" +10 ", 10, 10, 10, "20"},
      {"99", 10, 30, 0, std::nullopt},
      {"99999999999999999999999", 1, 0, 1, "1"},
      {std::nullopt, 0, 0, 1, "1"},
      {std::nullopt, 500, 0, 30, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor.value_or("(none)"));
    ResourcePage page = page_connection_resources(handles(30), c.cursor, c.limit);
    EXPECT_EQ(page.offset, c.offset);
    EXPECT_EQ(page.resources.size(), c.size);
    EXPECT_EQ(page.next_cursor, c.next);
    EXPECT_EQ(page.has_more, c.next.has_value());
  }
  EXPECT_EQ(page_connection_resources(handles(300), std::nullopt, 500).limit, 100u);
}

class ResourcePickerTest : public ConnectionsTest {
 protected:
  void SetUp() override {
    ConnectionsTest::SetUp();
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(
        "INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, display_name, "
        "status, auth_kind, created_at, updated_at) VALUES ('svc:1', 'svc', 'app', "
        "'provider-api', 'Svc', 'configured', 'api_key', 't', 't')"));
    for (int i = 0; i < 31; ++i) {
      const std::string status = i == 30 ? "disabled" : "configured";
      ASSERT_TRUE(
          db->exec("INSERT INTO app_connection_resources (id, instance_id, connector_id, kind, "
                   "display_name, status, created_at, updated_at) VALUES ('res-" +
                   std::to_string(100 + i) + "', 'svc:1', 'svc', 'doc', 'Doc " +
                   std::to_string(100 + i) + "', '" + status + "', 't', 't')"));
    }
  }
  nuvra::testing::CommandHarness h_;
};

TEST_F(ResourcePickerTest, PagesTheConfiguredResources) {
  auto first = h_.call("connection_pick_resources",
                       R"({"input":{"instanceId":" svc:1 ","scopeKind":"role"}})");
  ASSERT_TRUE(first.ok) << first.json;
  const bj::value v = *json::parse(first.json);
  EXPECT_EQ(v.at("totalCount"), 30);
  EXPECT_EQ(v.at("resources").as_array().size(), 25u);
  EXPECT_EQ(v.at("nextCursor"), "25");
  EXPECT_EQ(v.at("hasMore"), true);
  EXPECT_EQ(v.at("selectedScopeKind"), "role");
  EXPECT_EQ(v.at("selectedScopeId"), nullptr);
  EXPECT_EQ(v.at_pointer("/detailJson/filters/status"), nullptr);
  EXPECT_EQ(v.at("permissionScopeMappings"), bj::array());

  auto second =
      h_.call("connection_pick_resources", R"({"input":{"instanceId":"svc:1","cursor":"25"}})");
  ASSERT_TRUE(second.ok);
  const bj::value w = *json::parse(second.json);
  EXPECT_EQ(w.at("resources").as_array().size(), 5u);
  // The last page answers a null cursor, in its place.
  EXPECT_EQ(w.at("nextCursor"), nullptr);
  EXPECT_EQ(w.at("hasMore"), false);

  auto disabled = h_.call("connection_pick_resources",
                          R"({"input":{"instanceId":"svc:1","status":"disabled"}})");
  ASSERT_TRUE(disabled.ok);
  EXPECT_EQ(json::parse(disabled.json)->at("totalCount"), 1);

  EXPECT_EQ(h_.call("connection_pick_resources", R"({"input":{"instanceId":" "}})").error(),
            "连接实例不能为空");
  EXPECT_EQ(h_.call("connection_pick_resources", R"({"input":{"instanceId":"nope"}})").error(),
            "连接实例不存在: nope");
}

}  // namespace
}  // namespace nuvra::commands::connectors
