// The projection sync: unchanged rows are not rewritten, stale rows go with their grants,
// granted browser sessions stay as not configured, catalog drift disables grants, tenants.
#include "domain/connectors/store/projection_sync.h"

#include <gtest/gtest.h>

#include "domain/connectors/store/store_test_support.h"
#include "storage/app_database.h"
#include "utils/json_reader.h"

namespace nuvra::domain::connectors::store {
namespace {

// Checks the projection sync against a test database by running it repeatedly and reading the
// tables back with SQL. This builder and the next one make minimal rows, which the tests vary by
// id, metadata, source kind or resource kind. Most tests sync once to set a starting state, add
// grants or edit columns directly, then sync again and look at what changed. The overloads without
// a connection are used for the syncs, so opening the application database is covered too.
ConnectionInstance projected(std::string id, std::string metadata = "{}",
                             std::string source_kind = "provider-api") {
  ConnectionInstance i;
  i.id = std::move(id);
  i.connector_id = "c";
  i.kind = "app";
  i.source_kind = std::move(source_kind);
  i.display_name = i.id;
  i.status = "configured";
  i.auth_kind = "api-key";
  i.capability_ids = {"mail.read"};
  i.metadata_json = *json::parse(metadata);
  return i;
}

// The instance id must be stored already or be part of the same sync, or the foreign key refuses
// the row.
ResourceHandle projected_resource(std::string id, std::string instance, std::string kind = "box") {
  ResourceHandle r;
  r.id = std::move(id);
  r.instance_id = std::move(instance);
  r.connector_id = "c";
  r.kind = std::move(kind);
  r.display_name = r.id;
  r.status = "configured";
  r.metadata_json = boost::json::object();
  return r;
}

class ProjectionSyncTest : public StoreTest {};

TEST_F(ProjectionSyncTest, ASecondSyncOfTheSameProjectionWritesNothing) {
  // The upsert looks the tenant up by the slug local-default, so this row has to exist before the
  // first sync for t-local to be filled in.
  exec(
      "INSERT INTO tenants (id, slug, name, mode, created_at, updated_at) VALUES "
      "('t-local', 'local-default', 'Local', 'local_single_user', 't', 't')");
  std::vector<ConnectionInstance> instances = {projected("app:a")};
  std::vector<ResourceHandle> resources = {projected_resource("r1", "app:a")};
  ASSERT_TRUE(sync_connection_projection(instances, resources));
  // A marker no real timestamp equals: if the second sync rewrote the row, the current time would
  // replace it.
  exec("UPDATE app_connection_instances SET updated_at = 'kept'");
  exec("UPDATE app_connection_resources SET updated_at = 'kept'");
  ASSERT_TRUE(sync_connection_projection(instances, resources));
  EXPECT_EQ(text("SELECT updated_at FROM app_connection_instances"), "kept");
  EXPECT_EQ(text("SELECT updated_at FROM app_connection_resources"), "kept");
  EXPECT_EQ(text("SELECT tenant_id FROM app_connection_instances"), "t-local");
  EXPECT_EQ(text("SELECT projection_managed FROM app_connection_instances"), "1");
  // A change rewrites the row; a stored tenant is never replaced.
  exec("UPDATE app_connection_instances SET tenant_id = 'mine'");
  // One differing column is enough to rewrite the row, which also replaces the marker in
  // updated_at.
  instances[0].display_name = "Renamed";
  ASSERT_TRUE(sync_connection_projection(instances, resources));
  EXPECT_EQ(text("SELECT display_name || ' ' || tenant_id FROM app_connection_instances"),
            "Renamed mine");
  EXPECT_NE(text("SELECT updated_at FROM app_connection_instances"), "kept");
}

TEST_F(ProjectionSyncTest, RowsNoLongerProjectedGoWithTheirGrantsButManualResourcesStay) {
  std::vector<ConnectionInstance> instances = {projected("app:a"), projected("app:b")};
  std::vector<ResourceHandle> resources = {projected_resource("r1", "app:a"),
                                           projected_resource("r2", "app:b")};
  ASSERT_TRUE(sync_connection_projection(instances, resources));
  // Added outside the sync and so not projection-managed, which is why the next sync leaves it
  // although the projection does not list it.
  resource("manual-1", "app:a");
  // g-b hangs on an instance that goes, g-r1 on a resource that goes while its instance stays. The
  // count of 0 below shows that both deletes take their grants along.
  grant("g-b", "app:b", "role", "x");
  grant("g-r1", "app:a", "role", "x", "", "r1");
  ASSERT_TRUE(sync_connection_projection({projected("app:a")}, {}));
  EXPECT_EQ(text("SELECT group_concat(id) FROM app_connection_instances"), "app:a");
  EXPECT_EQ(text("SELECT group_concat(id) FROM app_connection_resources"), "manual-1");
  EXPECT_EQ(text("SELECT COUNT(1) FROM app_connection_grants"), "0");
  // A manual resource the projection lists becomes projection-managed, and goes later.
  ASSERT_TRUE(
      sync_connection_projection({projected("app:a")}, {projected_resource("manual-1", "app:a")}));
  ASSERT_TRUE(sync_connection_projection({projected("app:a")}, {}));
  EXPECT_EQ(text("SELECT COUNT(1) FROM app_connection_resources"), "0");
  // An empty projection empties both tables.
  ASSERT_TRUE(sync_connection_projection({}, {}));
  EXPECT_EQ(text("SELECT COUNT(1) FROM app_connection_instances"), "0");
}

TEST_F(ProjectionSyncTest, AGrantedBrowserSessionStaysAsNotConfigured) {
  std::vector<ConnectionInstance> instances = {projected("app:browser_automation")};
  ASSERT_TRUE(sync_connection_projection(
      instances, {projected_resource("s1", "app:browser_automation", "browser_session"),
                  projected_resource("s2", "app:browser_automation", "browser_session")}));
  // The grant is disabled on purpose: any grant keeps the session, not only an active one. s2 has
  // none and is deleted.
  grant("g-s1", "app:browser_automation", "role", "x", "", "s1", "disabled");
  ASSERT_TRUE(sync_connection_projection(instances, {}));
  EXPECT_EQ(text("SELECT group_concat(id || ':' || status) FROM app_connection_resources"),
            "s1:not-configured");
  EXPECT_EQ(text("SELECT COUNT(1) FROM app_connection_grants"), "1");
  // s1 is already not-configured, so the next sync must keep the row without writing to it.
  exec("UPDATE app_connection_resources SET updated_at = 'kept'");
  ASSERT_TRUE(sync_connection_projection(instances, {}));
  EXPECT_EQ(text("SELECT updated_at FROM app_connection_resources"), "kept");
}

TEST_F(ProjectionSyncTest, ACatalogDigestThatChangesDisablesTheHostsActiveGrants) {
  const std::string a = "sha256:" + std::string(64, 'a');
  const std::string b = "sha256:" + std::string(64, 'b');
  // A configured foreign host whose metadata holds just the digest, the only form from which a
  // digest is read.
  auto host = [](const std::string& digest) {
    return projected("app:host", R"({"catalogDigest":")" + digest + R"("})", "foreign_host");
  };
  // Stores the host without a digest, so that there is an instance to grant on and the next sync
  // goes from none to a digest.
  ASSERT_TRUE(sync_connection_projection({projected("app:host", "{}", "foreign_host")}, {}));
  grant("g1", "app:host", "role", "x");
  // From no digest to a digest: nothing frozen.
  ASSERT_TRUE(sync_connection_projection({host(a)}, {}));
  EXPECT_EQ(text("SELECT status FROM app_connection_grants"), "active");
  // A digest that is not 64 lower-case digits counts as none.
  ASSERT_TRUE(sync_connection_projection({host("sha256:" + std::string(64, 'B'))}, {}));
  EXPECT_EQ(text("SELECT status FROM app_connection_grants"), "active");
  // The malformed digest has replaced the stored one, so this step again goes from none to a
  // digest and freezes nothing. Only the step from a to b has two different digests to compare.
  ASSERT_TRUE(sync_connection_projection({host(a)}, {}));
  ASSERT_TRUE(sync_connection_projection({host(b)}, {}));
  EXPECT_EQ(text("SELECT status FROM app_connection_grants"), "disabled");
}

TEST_F(ProjectionSyncTest, AFailureLeavesEveryTableAsItWas) {
  ASSERT_TRUE(sync_connection_projection({projected("app:a")}, {}));
  grant("g1", "app:a", "role", "x");
  // The third resource names an instance that does not exist: the foreign key refuses it.
  auto result = sync_connection_projection(
      {projected("app:b")}, {projected_resource("r1", "app:b"), projected_resource("r2", "app:b"),
                             projected_resource("r3", "app:none")});
  ASSERT_FALSE(result);
  // The message names r3, so r1 and r2 had been written before the failure.
  EXPECT_TRUE(result.error().text().starts_with("同步连接资源失败(r3): ")) << result.error().text();
  // app:b was inserted before the resources were reached, so its absence shows the rollback. app:a
  // would have been deleted only at the end, a step this sync never got to.
  EXPECT_EQ(text("SELECT group_concat(id) FROM app_connection_instances"), "app:a");
  EXPECT_EQ(text("SELECT COUNT(1) FROM app_connection_resources"), "0");
  EXPECT_EQ(text("SELECT COUNT(1) FROM app_connection_grants"), "1");
}

TEST_F(ProjectionSyncTest, DeletingStaleRowsBindsEveryKeptId) {
  ASSERT_TRUE(sync_connection_projection({projected("a"), projected("b"), projected("c")}, {}));
  // Two kept ids need two bound parameters; if either were left unbound or bound wrongly, a or c
  // would not survive as expected.
  ASSERT_TRUE(delete_stale_projection_rows(db_, "app_connection_instances", {"a", "c"}));
  EXPECT_EQ(text("SELECT group_concat(id) FROM app_connection_instances"), "a,c");
  // The empty list also covers the statement without NOT IN, and the error must carry the table
  // name.
  auto bad = delete_stale_projection_rows(db_, "no_such_table", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("清理连接投影表 no_such_table 失败: "));
}

}  // namespace
}  // namespace nuvra::domain::connectors::store
