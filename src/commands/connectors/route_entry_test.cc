// The two route request entries: the local-echo short-cut, the Gmail private-brief rule, and
// the refreshed connection view that only the full entry asks for.
#include "commands/connectors/route_entry.h"

#include <gtest/gtest.h>

#include "commands/connectors/connection_test_support.h"
#include "domain/connectors/store/grant_rules.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"

namespace nuvra::commands::connectors {
namespace {

namespace store = domain::connectors::store;

class RouteEntryTest : public ConnectionsTest {
 protected:
  // A Gmail connection of the test's own that offers thread reads, with an active grant.
  void gmail_with_read_grant() {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->exec(
        "INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, "
        "display_name, status, auth_kind, capability_ids_json, metadata_json, created_at, "
        "updated_at) VALUES ('gmail-own', 'gmail', 'app', 'provider-api', 'Mail', 'configured', "
        "'oauth', '[\"message.read\"]', '{}', 't', 't')"));
    auto grant = store::store_connection_grant(
        store::UpsertConnectionGrantInput{.instance_id = "gmail-own",
                                          .capability_id = std::string("message.read"),
                                          .scope_kind = "capability",
                                          .scope_id = "message.read"});
    ASSERT_TRUE(grant) << grant.error().text();
  }
  static std::string instance_count() {
    return storage::first_column_text("SELECT count(*) FROM app_connection_instances");
  }
};

TEST_F(RouteEntryTest, LocalEchoIsAnsweredWithoutTheDatabase) {
  for (const char* target : {"local-echo", " plugin:local-echo ", "nuvra.reference.local-echo",
                             "plugin:nuvra.reference.local-echo"}) {
    ResolveConnectionRouteInput input{.capability_id = " debug.echo ",
                                      .target_instance_id = std::string(target)};
    for (auto entry : {&execute_connection_action_request, &resolve_connection_route_direct}) {
      auto r = entry(input);
      ASSERT_FALSE(r) << target;
      EXPECT_EQ(r.error().text(),
                "Local Echo reference plugin is not registered-enabled or not ready.");
    }
  }
  EXPECT_EQ(instance_count(), "0");
}

TEST_F(RouteEntryTest, OnlyTheFullEntryRefreshesTheConnectionView) {
  ResolveConnectionRouteInput input{.capability_id = "http.read",
                                    .target_instance_id = std::string("app:custom-api:1")};
  auto direct = resolve_connection_route_direct(input);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().text(), store::resolve_connection_route(input).error().text());
  EXPECT_EQ(instance_count(), "0");

  auto full = execute_connection_action_request(input);
  ASSERT_FALSE(full);
  EXPECT_NE(instance_count(), "0");
}

TEST_F(RouteEntryTest, GmailThreadReadsGoOnlyToThePrivateBriefConsumer) {
  gmail_with_read_grant();
  ResolveConnectionRouteInput input{.capability_id = "message.read",
                                    .target_instance_id = std::string("gmail-own")};
  ASSERT_TRUE(store::resolve_connection_route(input)) << "the resolver itself finds the route";
  for (auto entry : {&execute_connection_action_request, &resolve_connection_route_direct}) {
    auto r = entry(input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "[gmail_snapshot_private_delivery_required] Gmail thread reads require the private "
              "brief consumer.");
  }
}

}  // namespace
}  // namespace nuvra::commands::connectors
