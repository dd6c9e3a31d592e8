// Plugin data folder names, the attention order of assistant items and MCP trust grants.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/execution/assistant_attention.h"
#include "domain/execution/mcp_trust_lookup.h"
#include "domain/execution/plugin_data_folder.h"
#include "storage/rows.h"
#include "storage_plane/roots.h"
#include "utils/json_reader.h"

namespace nuvra::domain::execution {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Tests three independent helpers: plugin ids turned into a single folder name, the sort order of
// assistant items, and the lookup of approved MCP trust grants. The first two need no database,
// while the last creates its own table through the chat store fixture and fills it with rows whose
// number fixes both id and time.
TEST(PluginDataFolder, NamesStayOneSafeFolderLevel) {
  struct Case {
    std::string id;
    std::optional<std::string> name;
  } cases[] = {{"acme.mail_1-x", "acme.mail_1-x"},
               {"a/b\\c", "a-b-c"},
               {"héllo w", "h-llo-w"},
               {"", std::nullopt},
               {".", std::nullopt},
               {"..", std::nullopt},
               {"...", "..."},
               {"../x", "..-x"}};
  for (const Case& c : cases) {
    auto folder = plugin_data_folder(c.id);
    if (!c.name) {
      EXPECT_FALSE(folder) << c.id;
      continue;
    }
    ASSERT_TRUE(folder) << c.id;
    EXPECT_EQ(*folder, storage_plane::state_dir() / "plugins" / "data" / *c.name);
  }
}

TEST(AssistantAttention, RankThenNewestActivityStable) {
  auto item = [](std::string kind, std::string state, std::optional<std::string> at, int n) {
    bj::object o{{"kind", kind}, {"state", state}, {"n", n}};
    if (at) o["lastActivityAt"] = *at;
    return bj::value(o);
  };
  std::vector<bj::value> items = {
      item("task", "running", "2026-11-01T00:00:00Z", 1),
      item("task", "NEEDS_YOU", "2026-11-05T00:00:00Z", 2),
      item("task", "needs_you", std::nullopt, 3),
      item("assistant", "running", std::nullopt, 4),
      item("task", "running", "2026-11-02T00:00:00Z", 5),
      item("task", "done", std::nullopt, 6),
      bj::value("not an object"),
      item("task", "needs_you", "2026-11-01T00:00:00Z", 7),
  };
  // State names match by exact case, so "NEEDS_YOU" falls to the last rank.
  EXPECT_EQ(assistant_attention_rank(items[1]), 4);
  sort_by_assistant_attention(items);
  std::vector<std::string> order;
  for (const auto& v : items) {
    order.push_back(v.is_object() ? std::to_string(v.at("n").as_int64()) : "x");
  }
  // Item 4 leads by kind. Items 7 and 3 share rank 1, and the one with a time goes first. Items 5
  // and 1 are running, newest first. In the last rank 2 has a time, while 6 and the non-object
  // have none and keep their input order.
  EXPECT_THAT(order, ::testing::ElementsAre("4", "7", "3", "5", "1", "2", "6", "x"));
}

class McpTrustTest : public chat_store::ChatStoreTest {};

TEST_F(McpTrustTest, ApprovedGrantsOfASessionNewestFirstWithTheirLimits) {
  // Dropped first so that the lookup is tried against a missing table, which has to give an empty
  // list and not an error.
  ASSERT_TRUE(c_.exec("DROP TABLE IF EXISTS approval_records"));
  EXPECT_TRUE(mcp_trust_approval_from_db("s1")->empty());  // no table: nothing approved yet
  ASSERT_TRUE(c_.exec(
      "CREATE TABLE approval_records (id TEXT PRIMARY KEY, tenant_id TEXT NOT NULL, company_id "
      "TEXT, project_id TEXT, scope_kind TEXT NOT NULL, scope_id TEXT NOT NULL, trigger_kind TEXT "
      "NOT NULL, status TEXT NOT NULL, requested_by TEXT NOT NULL, approved_by TEXT, "
      "decision_comment TEXT, payload_json TEXT NOT NULL, requested_at TEXT NOT NULL, decided_at "
      "TEXT, expires_at TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)"));
  const std::string tenant = scalar("SELECT id FROM tenants WHERE slug = 'local-default'");
  // A greater number means a newer row: 249 gives the id "a249" and the time 00:04:09.
  auto insert = [&](int i, std::string session, std::string status, std::string payload) {
    // Values are positional and must follow the column order of the table above. Parameter 6 is
    // used three times, for the requested, created and updated times.
    auto s = c_.prepare(
        "INSERT INTO approval_records VALUES (?1, ?2, NULL, NULL, 'chat_session', ?3, "
        "'mcp_server_trust', ?4, 'u', NULL, NULL, ?5, ?6, NULL, NULL, ?6, ?6)");
    ASSERT_TRUE(s);
    const std::string id = "a" + std::to_string(i);
    const std::string at = fmt::format("2026-11-01T00:{:02}:{:02}Z", i / 60, i % 60);
    for (auto [n, v] : {std::pair{1, id}, std::pair{2, tenant}, std::pair{3, session},
                        std::pair{4, status}, std::pair{5, payload}, std::pair{6, at}}) {
      ASSERT_TRUE(s->bind_text(n, v));
    }
    ASSERT_TRUE(s->run());
  };
  // 250 rows exceed the 200 that a session lookup returns.
  for (int i = 0; i < 250; ++i) {
    insert(i, "s1", "approved",
           R"({"mcpServerTrustApprovalV1":{"serverId":"srv-)" + std::to_string(i) + R"("}})");
  }
  // This is the newest row of "s1", so it would come first if the status were not filtered.
  insert(300, "s1", "revoked", R"({"mcpServerTrustApprovalV1":{"serverId":"gone"}})");
  insert(301, "s2", "approved", R"({"mcpServerTrustApprovalV1":{"serverId":7}})");
  auto session = mcp_trust_approval_from_db("s1");
  ASSERT_TRUE(session) << session.error().text();
  // The newest 200 of 250 remain, "a249" down to "a50".
  ASSERT_EQ(session->size(), 200u);
  EXPECT_EQ(session->front().id, "a249");
  EXPECT_EQ(mcp_trust_approval_server_id(session->front()), "srv-249");
  auto all = mcp_trust_approval_from_db(std::nullopt);
  // Without a session the 250 approved rows of "s1" and the one of "s2" all come back, so the 200
  // limit does not apply here.
  ASSERT_EQ(all->size(), 251u);
  EXPECT_EQ(all->front().id, "a301");
  // The server id in this payload is a number, so none is reported, yet the grant itself is still
  // listed.
  EXPECT_EQ(mcp_trust_approval_server_id(all->front()), std::nullopt);
  for (const auto& r : *all) EXPECT_EQ(r.status, "approved");
}

}  // namespace
}  // namespace nuvra::domain::execution
