// connection_execute_capability through head-less nuvra_desktop: one ledger row per key, the
// custom API branch's refusal of a loopback address kept as its terminal text and replayed
// (also after a restart), a changed pin refused before the ledger, a new key running again.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/json.hpp>

#include "domain/connectors/secret_vault/secret_vault.h"
#include "domain/operations/audit_log.h"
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

// The write gates on a custom API connection, from outside: a write without its reason or its
// approval is refused before any request (the second audited as blocked); an approved write
// passes the gates, is audited as attempted, and fails at the branch (a loopback address) as a
// failed write. No event carries an input value.
TEST_F(ActionDesktopTest, WriteGatesRefuseAndAuditWithoutInputValues) {
  start_desktop();
  ok("connection_connect_api_key",
     bj::object{{"input", bj::object{{"instanceId", "app:custom-api:1"},
                                     {"apiKey", "sk-live-8008"},
                                     {"baseUrl", "https://127.0.0.1:9"}}}});
  ok("connection_upsert_grant", bj::object{{"input", bj::object{{"instanceId", "app:custom-api:1"},
                                                                {"capabilityId", "http.write"},
                                                                {"scopeKind", "capability"},
                                                                {"scopeId", "http.write"}}}});
  const auto write = [](std::string key, bj::value intent) {
    bj::object input{{"method", "POST"},
                     {"path", "/orders"},
                     {"body", bj::object{{"note", "secret-order-value"}}}};
    if (!intent.is_null()) input["writeIntent"] = std::move(intent);
    return bj::object{
        {"input", bj::object{{"capabilityId", "http.write"},
                             {"inputJson", std::move(input)},
                             {"invocationContext",
                              bj::object{{"caller", "workflow"}, {"idempotencyKey", key}}}}}};
  };
  // A write without its reason is refused before the audit; one without approval is audited.
  EXPECT_EQ(refused("connection_execute_capability",
                    write("w0", bj::object{{"confirmed", true}, {"riskAccepted", true}})),
            "外部写操作需要 writeIntent.reason 审计原因。");
  const std::string unapproved = refused(
      "connection_execute_capability",
      write("w1", bj::object{{"reason", "ship it"}, {"confirmed", true}, {"riskAccepted", true}}));
  EXPECT_TRUE(unapproved.starts_with("外部写操作需要执行前审批通过: ")) << unapproved;
  const std::string failed = refused(
      "connection_execute_capability",
      write("w2", bj::object{{"reason", "ship it"},
                             {"confirmed", true},
                             {"riskAccepted", true},
                             {"approval", bj::object{{"status", "approved"}, {"id", "ap-1"}}}}));
  EXPECT_TRUE(failed.starts_with("[web_http_private_address] ")) << failed;
  stop();

  std::vector<std::string> stages;
  for (const auto& event : domain::operations::read_operations_audit_log()) {
    if (event.action != "connection.capability.execute.write") continue;
    const std::string line = bj::serialize(to_json_value(event));
    EXPECT_EQ(line.find("secret-order-value"), std::string::npos) << line;
    EXPECT_EQ(line.find("sk-live-8008"), std::string::npos) << line;
    stages.push_back(event.summary.substr(0, event.summary.find(' ')));
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"blocked", "attempted", "failed"}));
  EXPECT_EQ(ledger("SELECT COUNT(*) FROM connector_action_invocations"), "3");
}

}  // namespace
}  // namespace nuvra
