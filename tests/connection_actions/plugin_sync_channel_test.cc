// Through head-less nuvra_desktop's outside test channel: the local echo reference plugin run
// as a connection action against a loopback echo service, and the scheduled sync's policy,
// run and listing, read back after a restart.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include <boost/json.hpp>

#include "domain/plugins/plugin_lockfile_store.h"
#include "runtime/nuvra_runtime/plugin_lockfile.h"
#include "storage/app_database.h"
#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

// Runs the desktop program as a child process and judges it by its answers to channel commands.
// The echo tests write a plugin record into the lockfile, then ask for the capability's run or its
// route; the sync test writes an instance and a grant into app.db from the test process, enables a
// policy, runs the sync and reads the listing from a second process. install_echo_plugin may come
// before or after start_desktop, and stop must come between two starts in a test, so that one
// child at a time works on the stored state.
class PluginSyncDesktopTest : public testing::DesktopChannelTest {
 protected:
  PluginSyncDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void TearDown() override {
    DesktopChannelTest::TearDown();
    // The reset takes no fixture object, so what it clears belongs to the test process and would
    // otherwise outlast this test.
    storage_plane::reset_caches_for_testing();
  }
  // Waits for the child to exit before it returns, so a following start_desktop finds no earlier
  // process still writing app.db. It needs a running child: afterwards pid_ is -1, and kill with
  // -1 signals every process the caller may signal.
  void stop() {
    ::kill(pid_, SIGTERM);
    (void)testing::wait_exit_code(pid_);
    pid_ = -1;
  }
  void install_echo_plugin(const std::string& base_url) {
    ASSERT_TRUE(runtime::nuvra_runtime::prepare_plugin_lockfile_dir());
    const bj::object record{
        {"schemaVersion", 1},
        {"pluginId", "nuvra.reference.local-echo"},
        {"version", "1.0.0"},
        {"lifecycleState", "registered-enabled"},
        {"localConnectorProjections",
         bj::array{
             bj::object{{"id", "local-echo"},
                        {"baseUrl", base_url},
                        {"readinessState", "ready"},
                        {"lifecycleState", "registered-enabled"},
                        {"capabilities", bj::array{bj::object{{"id", "echo"},
                                                              {"capabilityId", "debug.echo"},
                                                              {"displayName", "Echo"},
                                                              {"executionMode", "sync"}}}}}}}};
    // Through the store, which writes the record in its stored shape.
    ASSERT_TRUE(domain::plugins::update_plugin_lockfile_status(
        [&](domain::plugins::StrictPluginLockfile& lockfile) -> Status {
          // The assignment is keyed by plugin id, so installing again replaces the record instead
          // of adding a second one.
          lockfile.plugins["nuvra.reference.local-echo"] = record;
          return nuvra::ok();
        }));
  }
};

TEST_F(PluginSyncDesktopTest, EchoPluginRunsAsAConnectionAction) {
  testing::FakeModelServer echo;
  // The reply is the request body unchanged, so the text that the result shows under outputJson
  // has made the trip to the service and back.
  echo.respond_with([](const testing::RecordedModelRequest& r) {
    testing::FakeModelReply reply;
    reply.content_type = "application/json";
    reply.pieces = {r.body};
    return reply;
  });
  install_echo_plugin(echo.base_url());
  start_desktop();
  const bj::value args = bj::object{
      {"input", bj::object{{"capabilityId", "debug.echo"},
                           {"targetInstanceId", "plugin:local-echo"},
                           {"inputJson", bj::object{{"text", "ping"}}},
                           {"invocationContext",
                            bj::object{{"caller", "workflow"}, {"idempotencyKey", "echo-1"}}}}}};
  const bj::value result = ok("connection_execute_capability", args);
  EXPECT_EQ(result.at("status"), "completed");
  EXPECT_EQ(result.at_pointer("/outputJson/input/text"), "ping");
  EXPECT_EQ(result.at_pointer("/route/routeId"), "plugin-reference-route:local-echo:debug.echo");
  ASSERT_EQ(echo.requests().size(), 1u);
  EXPECT_EQ(echo.requests()[0].target, "/echo");
}

// The route command names the echo plugin's own route once the plugin is ready, and its
// refusal before; no connection row is needed either way.
TEST_F(PluginSyncDesktopTest, TheRouteCommandAnswersTheReadyEchoPluginsRoute) {
  start_desktop();
  const bj::value args = bj::object{
      {"input", bj::object{{"capabilityId", "debug.echo"}, {"targetInstanceId", "local-echo"}}}};
  EXPECT_EQ(refused("connection_resolve_route", args),
            "Local Echo reference plugin is not registered-enabled or not ready.");
  // The program is already running here, and the same arguments that were refused now get a route,
  // so the new record takes effect without a restart. This test starts no echo service: resolving
  // is expected to need the record alone.
  install_echo_plugin("http://127.0.0.1:9/");
  const bj::value route = ok("connection_resolve_route", args);
  EXPECT_EQ(route.at("routeId"), "plugin-reference-route:local-echo:debug.echo");
  EXPECT_EQ(route.at("capabilityId"), "debug.echo");
  EXPECT_EQ(route.at_pointer("/instance/displayName"), "Local Echo Reference");
  EXPECT_EQ(route.at_pointer("/instance/status"), "configured");
  EXPECT_EQ(route.at_pointer("/resource/displayName"), "Local Echo Service");
  EXPECT_EQ(route.at_pointer("/grant/status"), "active");
  EXPECT_EQ(route.at_pointer("/detailJson/resolver"), "plugin-reference-route-v1");
}

TEST_F(PluginSyncDesktopTest, SyncPolicyRunAndListingSurviveARestart) {
  start_desktop();
  // The program migrates app.db on its first use.
  ok("connection_list_instances", bj::object{});
  // An instance of the test's own with an active grant; the real discovery has no adapter
  // for it, so its sync is skipped rather than failed.
  {
    // The inner scope closes the test's own database handle before the next command reaches the
    // program.
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    auto inserted = db->exec(
        "INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, display_name, "
        "status, auth_kind, created_at, updated_at) VALUES ('svc:1', 'svc', 'app', "
        "'provider-api', 'Svc', 'configured', 'api_key', 't', 't')");
    ASSERT_TRUE(inserted) << inserted.error().text();
    ASSERT_TRUE(db->exec(
        "INSERT INTO app_connection_grants (id, instance_id, scope_kind, scope_id, status, "
        "created_at, updated_at) VALUES ('g1', 'svc:1', 'role', 'r', 'active', 't', 't')"));
  }
  const bj::value before = ok("connection_sync_list_status", bj::object{{"query", nullptr}});
  // Without the flag a listing that lacks svc:1 would pass, since the loop would then check
  // nothing.
  bool listed = false;
  for (const bj::value& s : before.as_array()) {
    if (s.at("instanceId") == "svc:1") {
      listed = true;
      EXPECT_EQ(s.at("status"), "disabled");
    }
  }
  EXPECT_TRUE(listed);
  ok("connection_sync_upsert_policy",
     bj::object{{"input", bj::object{{"instanceId", "svc:1"}, {"enabled", true}}}});
  const bj::value report =
      ok("connection_sync_run_due", bj::object{{"input", bj::object{{"instanceId", "svc:1"}}}});
  // One instance is looked at and the same one is skipped, so the scanned count includes skipped
  // instances.
  EXPECT_EQ(report.at("scannedCount"), 1);
  EXPECT_EQ(report.at("skippedCount"), 1);
  stop();

  start_desktop();
  const bj::value after =
      ok("connection_sync_list_status", bj::object{{"query", bj::object{{"instanceId", "svc:1"}}}});
  // The listing comes from a new process, so status, switch and summary must have been stored. The
  // size is asserted first because at(0) needs an element.
  ASSERT_EQ(after.as_array().size(), 1u);
  EXPECT_EQ(after.at(0).at("status"), "skipped");
  EXPECT_EQ(after.at(0).at("enabled"), true);
  EXPECT_EQ(after.at(0).at_pointer("/summaryJson/reason"), "resource_discovery_unsupported");
  // Nothing is due again until the interval passes.
  EXPECT_EQ(ok("connection_sync_run_due", bj::object{}).at("scannedCount"), 0);
}

}  // namespace
}  // namespace nuvra
