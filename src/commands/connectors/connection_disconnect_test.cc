// connection_auth_disconnect by kind: the paths and their audit categories, the knowledge marks
// (archived and revoked bases kept), the instance rows and their refusals; the MCP revocation
// runs in the MCP flow test.
#include "commands/connectors/connection_disconnect.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/connectors/connection_test_support.h"
#include "storage/app_database.h"
#include "storage/manager_audit_log.h"
#include "storage_plane/state_layout.h"
#include "testing/commands/command_harness.h"
#include "testing/files.h"
#include "utils/json_reader.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;

// Seeds the tables directly and disconnects through the command harness, so each test covers the
// command's JSON and its routing as well as the stored result.
class DisconnectTest : public ConnectionsTest {
 protected:
  // A base whose index holds one source of the connector, in the knowledge tables.
  void knowledge_base(std::string id, std::string connector, std::string lifecycle) {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    // Index and base share one id because the update matches index ids against base ids; with
    // different ids the base would stay "ready". The values are spliced into quoted SQL, so they
    // must not contain a single quote.
    ASSERT_TRUE(db->exec(fmt::format(
        "INSERT INTO knowledge_indexes (id, schema_version, title, status, backend, created_at, "
        "updated_at) VALUES ('{0}', 1, 't', 'ready', 'nuvra_local', 't', 't');"
        "INSERT INTO knowledge_index_sources (id, schema_version, index_id, source_kind, title, "
        "connector_id, content_hash, created_at, updated_at) VALUES ('{0}-s', 1, '{0}', "
        "'google_drive', 't', '{1}', 'h', 't', 't');"
        "INSERT INTO knowledge_bases (id, schema_version, title, lifecycle_status, "
        "readiness_status, index_id, created_at, updated_at) VALUES ('{0}', 1, 't', '{2}', "
        "'ready', '{0}', 't', 't');",
        id, connector, lifecycle)));
  }
  // Joins status and error so one comparison checks both. A null error reads as empty text: an
  // untouched base gives "ready|", a marked one "needs_connection|" and its message.
  std::string readiness(std::string id) {
    auto db = storage::open_app_database();
    auto s = db->prepare(
        "SELECT readiness_status || '|' || COALESCE(last_error, '') FROM "
        "knowledge_bases WHERE id = ?1");
    EXPECT_TRUE(s && s->bind_text(1, id));
    auto step = s->step();
    EXPECT_TRUE(step);
    return s->column_text(0);
  }
  // Stores a row of the connector "svc", which has no path of its own, so a disconnect of it
  // reaches the lookup of stored instances. Only the id and the auth kind vary.
  void instance(std::string id, std::string auth_kind) {
    auto db = storage::open_app_database();
    auto s = db->prepare(
        "INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, "
        "display_name, status, auth_kind, capability_ids_json, metadata_json, created_at, "
        "updated_at) VALUES (?1, 'svc', 'app', 'provider-api', 'Svc', 'configured', ?2, '[]', "
        "'{}', 't', 't')");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind_text(1, id));
    ASSERT_TRUE(s->bind_text(2, auth_kind));
    ASSERT_TRUE(s->run());
  }
  nuvra::testing::CommandOutcome disconnect(std::string id) {
    return harness_.call("connection_auth_disconnect",
                         bj::serialize(bj::object{{"instanceId", id}}));
  }
  // Reads the whole log again on each call. Lines from earlier disconnects in the same test are
  // still in it, so a search text has to name its instance.
  std::string audit() const { return nuvra::testing::read_file(storage::manager_audit_log_path()); }
  nuvra::testing::CommandHarness harness_;
};

// Two bases should change and three should stay: one archived, one revoked and one read from
// another connector. Each of the three would expose a different missing condition in the update.
TEST_F(DisconnectTest, GmailStandsForGoogleDriveAndMarksBothConnectorsBases) {
  knowledge_base("kb-drive", "google", "active");
  knowledge_base("kb-mail", "gmail", "active");
  knowledge_base("kb-old", "google", "archived");
  knowledge_base("kb-gone", "gmail", "revoked");
  knowledge_base("kb-other", "notion", "active");
  // The spaces check that trimming happens before the alias is resolved.
  auto out = disconnect(" app:gmail ");
  ASSERT_TRUE(out.ok) << out.json;
  bj::value status = *json::parse(out.json);
  EXPECT_EQ(status.at("instanceId"), "app:google-drive");
  EXPECT_EQ(status.at("lifecycleState"), "disconnected");
  // The first disconnect of an id with no earlier state gives generation 1, and the audit line
  // below must carry the same number.
  EXPECT_EQ(status.at("generation"), 1);
  EXPECT_EQ(status.at("outcome"), "needs_login");
  // The Drive base gets the general message from the shared marking step, the mail base the Gmail
  // one from the extra call. Comparing the full texts shows which call marked which base.
  EXPECT_EQ(readiness("kb-drive"),
            "needs_connection|" + std::string(kKnowledgeDisconnectedMessage));
  EXPECT_EQ(readiness("kb-mail"),
            "needs_connection|" + std::string(kGmailKnowledgeDisconnectedMessage));
  // These two match on connector, so only the lifecycle filter keeps them "ready". The Notion base
  // is active and is kept by its connector.
  EXPECT_EQ(readiness("kb-old"), "ready|");
  EXPECT_EQ(readiness("kb-gone"), "ready|");
  EXPECT_EQ(readiness("kb-other"), "ready|");
  EXPECT_NE(audit().find("[connection_auth.disconnect] instance=app:google-drive, "
                         "connector=google, generation=1"),
            std::string::npos)
      << audit();
}

// Runs the cases in one harness, so registry and log build up across them. Each id is disconnected
// once, which is why every full audit text expects generation 1.
TEST_F(DisconnectTest, PathsByIdAndTheirAuditLines) {
  struct Case {
    std::string id;
    std::string answer;  // the instance id answered, or the error text
    bool ok;
    std::string audit;
  };
  // One row for each accepted auth kind and one that must be refused. The Notion, Vercel and
  // Feishu cases need no row, as their paths do not read one.
  instance("app:svc-key", "api-key");
  instance("app:svc-oauth", "oauth");
  instance("app:svc-none", "none");
  // The control_plane suffix proves that a plain "app:notion" with no stored login went the
  // managed way. The last two ids fail the prefix test by one character and end as unknown
  // instances.
  const std::vector<Case> cases = {
      {"app:notion", "app:notion", true,
       "[connection_auth.disconnect] instance=app:notion, connector=notion, generation=1, "
       "control_plane=managed_oauth"},
      {"app:notion:work", "app:notion:work", true,
       "[connection_auth.disconnect] instance=app:notion:work, connector=notion"},
      {"app:vercel", "app:vercel", true,
       "[connection_auth.disconnect] instance=app:vercel, connector=vercel, generation=1, "
       "control_plane=managed_oauth"},
      {"channel:feishu", "channel:feishu", true,
       "[connection_auth.disconnect] instance=channel:feishu, connector=feishu, generation=1"},
      {"app:svc-key", "app:svc-key", true,
       "[connection_auth.api_key.disconnect] instance=app:svc-key, connector=svc, generation=1"},
      {"app:svc-oauth", "app:svc-oauth", true,
       "[connection_auth.oauth.disconnect] instance=app:svc-oauth, connector=svc, generation=1"},
      {"app:svc-none", "暂不支持 connection=app:svc-none 的 OAuth disconnect", false, ""},
      {"app:notion:", "连接实例不存在: app:notion:", false, ""},
      {"app:notionx", "连接实例不存在: app:notionx", false, ""},
  };
  for (const Case& c : cases) {
    auto out = disconnect(c.id);
    ASSERT_EQ(out.ok, c.ok) << c.id << ": " << out.json;
    // A refused case checks the exact error text and skips the audit search, so its empty audit
    // field is not used.
    if (!c.ok) {
      EXPECT_EQ(out.error(), c.answer);
      continue;
    }
    EXPECT_EQ(json::parse(out.json)->at("instanceId").as_string(), c.answer) << c.id;
    // The comma after the instance id in the search text keeps "app:notion:work" from satisfying
    // the case for "app:notion", and the reverse.
    EXPECT_NE(audit().find(c.audit), std::string::npos) << c.id << "\n" << audit();
  }
  // The refused row left the registry without an entry for it.
  EXPECT_EQ(nuvra::testing::read_file(storage_plane::connection_auth_registry_file())
                .find("app:svc-none"),
            std::string::npos);
}

// Covers each way to miss: a colon with nothing after it, another character in the colon's place,
// and an id shorter than the prefix.
TEST(ConnectionPrefix, MatchesOnlyTheIdOrItsNamedForms) {
  for (auto [id, want] : std::vector<std::pair<std::string, bool>>{{"app:notion", true},
                                                                   {"app:notion:a", true},
                                                                   {"app:notion:", false},
                                                                   {"app:notionx", false},
                                                                   {"app:notio", false}}) {
    EXPECT_EQ(matches_connection_prefix(id, "app:notion"), want) << id;
  }
}

}  // namespace
}  // namespace nuvra::commands::connectors
