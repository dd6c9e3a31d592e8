// A chat's Notion append settled after a restart, against a loopback Composio relay: only the
// exact blocks under the exact page take the run over and make the recorded result final.
#include "commands/connectors/notion_reconciliation.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/service/action_results.h"
#include "storage_plane/roots.h"
#include "testing/fake_oauth_server.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;
namespace auth = domain::connectors::auth;
namespace chat_store = domain::chat_store;
using domain::connectors::service::begin_connector_invocation;
using domain::connectors::service::BeginConnectorInvocationInput;
using domain::connectors::service::ConnectorActionInvocation;
using domain::connectors::service::ConnectorActionResult;
using domain::connectors::service::InvocationStarted;
using domain::connectors::service::list_connector_reconciliation_candidates;
using domain::connectors::service::serialize_connector_action_result;
using domain::connectors::service::store_provider_acknowledgement;

// Runs the reconciliation call end to end on a test database, with a scripted relay answering for
// Composio. The fixture stores a connected Notion account, starts run-1 and gives its lease the
// pid of a process that has exited. A test then seeds an append that was acknowledged but not
// finished, scripts the block replies and calls reconcile. It judges the outcome by the returned
// code, the requests the relay saw and the invocation's status. Ids such as run-1, turn-1 and the
// page id are repeated literals, so a change in one place has to be made in the others.
constexpr std::string_view kReconciledPageId = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kComposioRelayPath = "/api/v3.1/tools/execute/proxy";

// Returns the pid of a child that has already exited. The waitpid matters: until it is reaped, the
// child stays a zombie and its pid still counts as an existing process.
std::int64_t reconciliation_exited_pid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

// Mimics the relay's envelope: `status` carries Notion's own HTTP status and `data` the block.
// Both ids are parameters so a test can vary their spelling or put a block under a wrong parent.
bj::value notion_block_reply(std::string_view id, std::string_view parent) {
  return bj::object{
      {"status", 200},
      {"data", bj::object{{"object", "block"},
                          {"id", id},
                          {"in_trash", false},
                          {"parent", bj::object{{"type", "page_id"}, {"page_id", parent}}}}}};
}

class NotionReconciliationTest : public chat_store::ChatStoreTest {
 protected:
  // The base SetUp runs first because the lines below use its env_ and project_id_. relay_ is a
  // member, so its origin is already known here. The lease update has no WHERE clause and rewrites
  // the pid of each lease in the database.
  void SetUp() override {
    ChatStoreTest::SetUp();
    env_.set("NUVRA_COMPOSIO_NOTION_PILOT", "1");
    env_.set("NUVRA_ENDPOINT_COMPOSIO_API", relay_.origin());
    store_composio_connection();
    thread("s1", project_id_);
    ASSERT_TRUE(start("run-1", "s1", "in_progress", bj::value{{"nuvra", {{"turnId", "turn-1"}}}}));
    // The worker that ran the append is gone.
    ASSERT_TRUE(chat_store::run_with_texts(c_, "UPDATE execution_leases SET pid = ?1",
                                           {std::to_string(reconciliation_exited_pid())}));
  }
  // The secret is stored first because the registry entry has to carry the reference this returns.
  // Both use generation 1. In the success test the access token reappears as the x-api-key header
  // and ca_77 as connected_account_id.
  void store_composio_connection() {
    auth::ConnectionSecretValue secret;
    secret.access_token = "composio-key-7";
    auto ref = auth::store_connection_secret("app:notion", 1, secret);
    ASSERT_TRUE(ref) << ref.error().text();
    const auto location = auth::resolve_connection_auth_registry_path();
    auth::ConnectionAuthRegistry registry;
    auth::ConnectionAuthState entry;
    entry.instance_id = "app:notion";
    entry.connector_id = "notion";
    entry.auth_kind = "oauth";
    entry.lifecycle_state = auth::ConnectionLifecycleState::kConnected;
    entry.generation = 1;
    entry.updated_at = "2026-12-01T09:00:00+00:00";
    auth::ConnectionAuthSnapshot snapshot;
    snapshot.connection_config = {{"transport", "composio"}, {"connectedAccountId", "ca_77"}};
    snapshot.secret_ref = *ref;
    entry.auth = std::move(snapshot);
    registry.connections["app:notion"] = std::move(entry);
    ASSERT_TRUE(auth::save_connection_auth_registry(location.path, registry));
  }
  // A pending chat append acknowledged for `refs`.
  ConnectorActionInvocation pending_append(std::vector<std::string> refs) {
    const std::filesystem::path db = storage_plane::app_db_path();
    BeginConnectorInvocationInput in;
    in.connector_id = "notion";
    in.action_id = "document.write";
    // The counter gives each call its own key (k-1, k-2 and so on), since some tests seed several
    // appends into one database and the std::get below throws unless a new invocation was started.
    in.idempotency_key = "k-" + std::to_string(++seeded_);
    in.connection_instance_id = "app:notion";
    in.caller_kind = "chat";
    in.caller_id = "session-1";
    in.run_id = "run-1";
    auto begun = begin_connector_invocation(db, in);
    EXPECT_TRUE(begun) << begun.error().text();
    ConnectorActionInvocation inv = std::get<InvocationStarted>(*begun).invocation;
    // This is the result recorded with the acknowledgement. Its pageId is what the success test
    // later finds in the invocation's own bounded result.
    ConnectorActionResult replay;
    replay.capability_id = "document.write";
    replay.status = "completed";
    replay.route.connector_id = "notion";
    replay.route.capability_id = "document.write";
    replay.route.instance.id = "app:notion";
    replay.output_json = bj::object{{"pageId", kReconciledPageId}};
    replay.detail_json = bj::object();
    bj::array effect_refs;
    for (const auto& r : refs) effect_refs.emplace_back(r);
    const bj::value ack{{"schemaVersion", 1},
                        {"providerAcknowledged", true},
                        {"connectorId", "notion"},
                        {"actionId", "document.write"},
                        {"instanceId", "app:notion"},
                        {"runId", "run-1"},
                        {"sessionId", "session-1"},
                        {"turnId", "turn-1"},
                        {"toolCallId", "call-1"},
                        {"toolId", "notion.document-write"},
                        {"parentBlockId", kReconciledPageId},
                        {"effectRefs", std::move(effect_refs)},
                        {"replayResult", *serialize_connector_action_result(replay)}};
    EXPECT_TRUE(store_provider_acknowledgement(db, inv.id, ack));
    // The invocation is read back through the listing because `inv` was copied before the
    // acknowledgement was stored. The limit of 20 leaves room for the four appends the table test
    // seeds against the same run.
    auto listed = list_connector_reconciliation_candidates(db, "run-1", 20);
    EXPECT_TRUE(listed) << listed.error().text();
    for (const auto& candidate : *listed)
      if (candidate.id == inv.id) return candidate;
    ADD_FAILURE() << "the append is no candidate";
    return inv;
  }
  std::optional<std::string> reconcile(const ConnectorActionInvocation& inv) {
    return reconcile_notion_append_after_restart(bj::object(), storage_plane::app_db_path(), inv,
                                                 abandoned_);
  }
  // The relay's own HTTP status stays 200 here; a Notion error such as 404 travels inside the
  // body. Replies are scripted in the order the blocks are expected to be asked for.
  void reply(const bj::value& body) {
    relay_.script(std::string(kComposioRelayPath), {200, "application/json", bj::serialize(body)});
  }
  std::string invocation_status(const std::string& id) {
    return scalar("SELECT status FROM connector_action_invocations WHERE id = '" + id + "'");
  }

  nuvra::testing::FakeOAuthServer relay_;
  std::atomic<bool> abandoned_{false};
  int seeded_ = 0;
};

TEST_F(NotionReconciliationTest, ExactBlocksTakeTheRunOverAndSettleTheInvocation) {
  const ConnectorActionInvocation inv = pending_append({"b1", "b2"});
  reply(notion_block_reply("b1", kReconciledPageId));
  // The spelling differs on purpose: B2 must match the acknowledged b2, and the dashed, partly
  // upper-case parent must match the plain 32-digit page id. Identity therefore ignores letter
  // case and dashes.
  reply(notion_block_reply("B2", "01234567-89ab-cdef-0123-456789ABCDEF"));
  EXPECT_EQ(reconcile(inv), std::nullopt);

  const auto relayed = relay_.requests_to(kComposioRelayPath);
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_EQ(relayed[0].header("x-api-key"), "composio-key-7");
  // Both sides are parsed so that key order and spacing do not matter. The endpoint uses the
  // acknowledged spelling b2, not the B2 that the reply carries.
  EXPECT_EQ(bj::parse(relayed[1].body),
            bj::parse(R"({"connected_account_id":"ca_77",)"
                      R"("endpoint":"https://api.notion.com/v1/blocks/b2","method":"GET",)"
                      R"("body":null})"));
  EXPECT_EQ(invocation_status(inv.id), "succeeded");
  EXPECT_EQ(scalar("SELECT count(*) FROM execution_events WHERE event_type = 'run.reclaimed'"),
            "1");
  const std::string events =
      scalar("SELECT group_concat(payload_json) FROM chat_run_events WHERE run_id = 'run-1'");
  EXPECT_NE(events.find("provider_reconciliation"), std::string::npos) << events;
  EXPECT_NE(events.find(std::string(kNotionReconciliationSummary)), std::string::npos);
  // The recorded result is now the invocation's own, for the run's replay.
  EXPECT_EQ(scalar("SELECT json_extract(bounded_result_json, '$.outputJson.pageId') FROM "
                   "connector_action_invocations WHERE id = '" +
                   inv.id + "'"),
            kReconciledPageId);
}

// The cases share one run and one database. None of them may reclaim the run, so the single count
// of zero after the loop covers them all.
TEST_F(NotionReconciliationTest, AnythingShortOfTheExactBlocksLeavesItPending) {
  struct Case {
    const char* name;
    std::vector<std::string> refs;
    std::vector<bj::value> replies;
    std::size_t requests;
    std::string code;
  };
  // Two codes are told apart: a mismatch means Notion returned a block that is not the
  // acknowledged one in place, unavailable means there was no usable answer. The first case also
  // shows the early stop: of three refs, b2 fails, so two requests are made and b3 is not asked
  // for.
  const Case cases[] = {
      {"second under another parent",
       {"b1", "b2", "b3"},
       {notion_block_reply("b1", kReconciledPageId),
        notion_block_reply("b2", "ffffffffffffffffffffffffffffffff")},
       2,
       "remote_effect_identity_mismatch"},
      {"block in the trash",
       {"b1"},
       {bj::value{{"status", 200},
                  {"data",
                   {{"object", "block"},
                    {"id", "b1"},
                    {"in_trash", true},
                    {"parent", {{"page_id", kReconciledPageId}}}}}}},
       1,
       "remote_effect_identity_mismatch"},
      {"relay without a status",
       {"b1"},
       {bj::value{{"data", notion_block_reply("b1", kReconciledPageId).at("data")}}},
       1,
       "remote_effect_verification_unavailable"},
      {"Notion said 404",
       {"b1"},
       {bj::value{{"status", 404}, {"data", {{"object", "error"}}}}},
       1,
       "remote_effect_verification_unavailable"},
  };
  for (const Case& c : cases) {
    const ConnectorActionInvocation inv = pending_append(c.refs);
    // The relay keeps its request log across cases, so each case is measured by difference. With
    // two requests logged by the first case, the second starts at 2 and must end at 3.
    const std::size_t before = relay_.requests_to(kComposioRelayPath).size();
    for (const auto& r : c.replies) reply(r);
    EXPECT_EQ(reconcile(inv), c.code) << c.name;
    EXPECT_EQ(relay_.requests_to(kComposioRelayPath).size() - before, c.requests) << c.name;
    EXPECT_EQ(invocation_status(inv.id), "in_progress") << c.name;
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM execution_events WHERE event_type = 'run.reclaimed'"),
            "0");
}

TEST_F(NotionReconciliationTest, RefusalsBeforeAnyRequest) {
  ConnectorActionInvocation broken = pending_append({"b1"});
  // Only the copy in memory is damaged; the stored row keeps its full acknowledgement. The schema
  // version alone does not make a usable descriptor.
  broken.bounded_result = bj::object{{"providerAcknowledgement", bj::object{{"schemaVersion", 1}}}};
  EXPECT_EQ(reconcile(broken), "reconciliation_descriptor_invalid");

  // A pilot switched off cannot vouch through the relay.
  env_.unset("NUVRA_COMPOSIO_NOTION_PILOT");
  EXPECT_EQ(reconcile(pending_append({"b1"})), "remote_effect_verification_unavailable");
  env_.set("NUVRA_COMPOSIO_NOTION_PILOT", "1");

  // With the flag set before the call, not even the first block is fetched. The caller gets the
  // same code as for an unusable reply.
  abandoned_ = true;
  EXPECT_EQ(reconcile(pending_append({"b1"})), "remote_effect_verification_unavailable");
  abandoned_ = false;
  // One check at the end covers the three refusals above, as the relay's log starts empty for this
  // test.
  EXPECT_TRUE(relay_.requests_to(kComposioRelayPath).empty());
}

// Here the remote check succeeds but the run has already been finished, so it cannot be claimed.
// The invocation must then stay in progress: a confirmed block alone does not settle it.
TEST_F(NotionReconciliationTest, ATakeOverThatFailsNamesItsCause) {
  ASSERT_TRUE(finish("run-1", "complete"));
  const ConnectorActionInvocation inv = pending_append({"b1"});
  reply(notion_block_reply("b1", kReconciledPageId));
  EXPECT_EQ(reconcile(inv), "chat_run_recovery_claim_failed");
  EXPECT_EQ(invocation_status(inv.id), "in_progress");

  // The messages carry varying parts such as the pids 42 and 7, so the mapping cannot depend on
  // one fixed full text. Two different causes share the identity code.
  EXPECT_EQ(chat_run_takeover_failure_code("chat run worker 42 is still alive"),
            "chat_run_worker_still_alive");
  EXPECT_EQ(chat_run_takeover_failure_code("lease is unavailable"),
            "chat_run_worker_identity_unavailable");
  EXPECT_EQ(chat_run_takeover_failure_code("process identity is unavailable for 7"),
            "chat_run_worker_identity_unavailable");
}

}  // namespace
}  // namespace nuvra::commands::connectors
