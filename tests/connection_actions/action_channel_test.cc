// connection_execute_capability through head-less nuvra_desktop: one ledger row per key, the
// custom API branch's refusal of a loopback address kept as its terminal text and replayed
// (also after a restart), a changed pin refused before the ledger, a new key running again.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/json.hpp>

#include "domain/connectors/secret_vault/secret_vault.h"
#include "storage/app_database.h"
#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace sv = domain::connectors::secret_vault;

class ActionDesktopTest : public testing::DesktopChannelTest {
 protected:
  ActionDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void TearDown() override {
    DesktopChannelTest::TearDown();
    storage_plane::reset_caches_for_testing();
    sv::reset_connection_vault_session_for_testing();
  }
  void stop() {
    ::kill(pid_, SIGTERM);
    (void)testing::wait_exit_code(pid_);
    pid_ = -1;
  }
  static bj::value execute(std::string key, std::optional<std::string> pin = std::nullopt) {
    bj::object context{{"caller", "workflow"}, {"idempotencyKey", key}};
    if (pin) context["requiredGrantId"] = *pin;
    return bj::object{{"input", bj::object{{"capabilityId", "http.read"},
                                           {"inputJson", bj::object{{"path", "/orders"}}},
                                           {"invocationContext", context}}}};
  }
  std::string ledger(std::string_view sql) {
    auto c = storage::open_app_database();
    if (!c) return "open failed";
    auto s = c->prepare(sql);
    if (!s || !s->step()) return "<none>";
    return s->column_text(0);
  }
};

TEST_F(ActionDesktopTest, RefusalIsKeptAndReplayedAcrossARestart) {
  start_desktop();
  ok("connection_connect_api_key",
     bj::object{{"input", bj::object{{"instanceId", "app:custom-api:1"},
                                     {"apiKey", "sk-live-7007"},
                                     {"baseUrl", "https://127.0.0.1:9"}}}});
  ok("connection_upsert_grant", bj::object{{"input", bj::object{{"instanceId", "app:custom-api:1"},
                                                                {"capabilityId", "http.read"},
                                                                {"scopeKind", "capability"},
                                                                {"scopeId", "http.read"}}}});
  const std::string first = refused("connection_execute_capability", execute("k1"));
  // The custom API branch refuses a loopback address before any request.
  EXPECT_TRUE(first.starts_with("[web_http_private_address] ")) << first;
  const std::string replay = refused("connection_execute_capability", execute("k1"));
  EXPECT_EQ(replay, "[connection_action_terminal_failed] connection action failed: " + first);
  EXPECT_EQ(refused("connection_execute_capability", execute("k2", "grant-of-someone-else")),
            "[connection_grant_changed] resolved connection grant does not match the "
            "caller-pinned grant");

  stop();
  EXPECT_EQ(ledger("SELECT COUNT(*) || '|' || MIN(status) FROM connector_action_invocations"),
            "1|failed");
  start_desktop();
  EXPECT_EQ(refused("connection_execute_capability", execute("k1")), replay);
  // Another key is a new action.
  EXPECT_EQ(refused("connection_execute_capability", execute("k3")), first);
  stop();
  EXPECT_EQ(ledger("SELECT COUNT(*) FROM connector_action_invocations"), "2");
  EXPECT_EQ(ledger("SELECT COUNT(*) FROM connector_usage_events"), "2");
  // The key is in the vault only: no ledger row, stored result or log carries it.
  EXPECT_EQ(ledger("SELECT COUNT(*) FROM connector_action_invocations WHERE bounded_result_json "
                   "LIKE '%sk-live-7007%'"),
            "0");
}

}  // namespace
}  // namespace nuvra
