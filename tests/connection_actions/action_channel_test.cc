// connection_execute_capability through head-less nuvra_desktop: one ledger row per key, the
// custom API branch's refusal of a loopback address kept as its terminal text and replayed
// (also after a restart), a changed pin refused before the ledger, a new key running again;
// a Google Sheets write against a loopback Google and the completion evidence it answers; a
// Drive file read past its byte limit; a Gmail send through the installation's proxy.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "commands/cloud_account/cloud_account.h"
#include "domain/connection_actions/foreign_host_catalog.h"
#include "domain/connectors/secret_vault/secret_vault.h"
#include "domain/operations/audit_log.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "testing/test_ports.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace sv = domain::connectors::secret_vault;
using namespace std::chrono_literals;

// Drives a desktop child process through its command channel and then checks what it stored.
// start_desktop() launches the child; ok() is used where a command should succeed, refused() where
// its error text is wanted, and answered() where either may come. The helpers here add a clean
// stop, argument building, a complete Google sign-in and a look into the database from the test
// process. Environment variables and files the child should find at launch have to be in place
// before start_desktop().
class ActionDesktopTest : public testing::DesktopChannelTest {
 protected:
  ActionDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  // The test process opens storage itself, so it holds caches of its own. They are reset after the
  // base class has finished, so that the next test doesn't start from this test's data directory
  // or vault session.
  void TearDown() override {
    DesktopChannelTest::TearDown();
    storage_plane::reset_caches_for_testing();
    sv::reset_connection_vault_session_for_testing();
  }
  // Ends the child and waits for it, so that its writes are finished before a test opens the
  // database, edits a row or starts a new child on the same data.
  void stop() {
    ::kill(pid_, SIGTERM);
    (void)testing::wait_exit_code(pid_);
    // Once the child is reaped the system may give its number to another process, so the old pid
    // must not be kept for a later signal.
    pid_ = -1;
  }
  // Arguments for a granted http.read on /orders. The key decides whether a call is a new action
  // or a replay: calling twice with "k1" asks for the same action, "k3" for another. A pin names
  // the grant the caller insists on.
  static bj::value execute(std::string key, std::optional<std::string> pin = std::nullopt) {
    bj::object context{{"caller", "workflow"}, {"idempotencyKey", key}};
    // Without a pin the member is left out altogether, not sent as null.
    if (pin) context["requiredGrantId"] = *pin;
    return bj::object{{"input", bj::object{{"capabilityId", "http.read"},
                                           {"inputJson", bj::object{{"path", "/orders"}}},
                                           {"invocationContext", context}}}};
  }
  // Signs the Google connection in against `google` as the user would, with `section` as the
  // saved Google settings (and `apis` as the Google API address when given), waits until it is
  // configured and grants `capability` on `resource` of `grant_instance`; the grant.
  bj::value connect_google(testing::FakeOAuthServer& google, bj::object section,
                           std::string_view resource, std::string_view capability,
                           std::string_view grant_instance = "app:google-drive",
                           std::optional<std::string> apis = std::nullopt) {
    // The id and secret must equal the ones passed to connection_start_oauth below, since the fake
    // server knows this client by them.
    google.add_client("gcid", "gsecret-77");
    // These variables go in before start_desktop(), because a process gets its environment at
    // launch and later changes here would not reach it.
    env_.set("NUVRA_ENDPOINT_GOOGLE_ACCOUNTS", google.origin());
    env_.set("NUVRA_ENDPOINT_GOOGLE_OAUTH_TOKEN", google.origin() + "/token");
    // The API address can differ from the sign-in addresses. The Gmail test uses this to sign in
    // directly at the fake while API calls go to a host that can't be reached directly.
    env_.set("NUVRA_ENDPOINT_GOOGLE_APIS", apis.value_or(google.origin()));
    env_.set("NUVRA_ENDPOINT_GOOGLE_SHEETS", google.origin());
    env_.set("NUVRA_OAUTH_CALLBACK_PORT_GOOGLE", std::to_string(testing::free_loopback_port()));
    start_desktop();
    // The settings are saved before the sign-in and hold the files or spreadsheets a test wants to
    // use, such as SheetAbc123 for the table write.
    auto saved = call(
        0, "save_config",
        bj::object{{"config", bj::object{{"appConnections", bj::object{{"google", section}}}}}});
    EXPECT_TRUE(saved && saved->at("ok").as_bool());
    ok("connection_start_oauth", bj::object{{"input", bj::object{{"instanceId", "app:gmail"},
                                                                 {"clientId", "gcid"},
                                                                 {"clientSecret", "gsecret-77"}}}});
    // The file has one JSON line per opened target. The loop keeps the last line, which belongs to
    // the sign-in just started; a missing file leaves the string empty and is reported below
    // instead of being parsed.
    std::string opened;
    {
      std::ifstream in(standin_root() / "shell" / "opened.jsonl");
      for (std::string line; std::getline(in, line);) opened = line;
    }
    if (opened.empty()) {
      ADD_FAILURE() << "the sign-in page was not opened";
      return nullptr;
    }
    // Plays the user's browser: it follows the sign-in address through the fake server to the
    // desktop's callback, and the page that callback answers tells whether the sign-in went
    // through.
    const std::string page =
        google.follow(std::string(bj::parse(opened).at("target").as_string())).callback_response;
    if (page.find("Google OAuth connected successfully.") == std::string::npos) {
      ADD_FAILURE() << page;
      return nullptr;
    }
    // Configuration may finish after the callback page was answered, so the status is polled up to
    // 100 times with 100 ms between tries, about ten seconds of waiting. The sign-in was started
    // on app:gmail but app:google-drive is watched: one Google sign-in serves both instances.
    std::string status;
    for (int i = 0; i < 100 && status != "configured"; ++i) {
      bj::value instance =
          ok("connection_get_instance", bj::object{{"instanceId", "app:google-drive"}});
      status = std::string(instance.at("status").as_string());
      if (status != "configured") std::this_thread::sleep_for(100ms);
    }
    if (status != "configured") {
      ADD_FAILURE() << "app:google-drive is " << status;
      return nullptr;
    }
    // The scope is the capability itself, so scopeId repeats capabilityId. The returned grant's id
    // is what completion evidence later names as its grantId.
    bj::value grant = ok("connection_upsert_grant",
                         bj::object{{"input", bj::object{{"instanceId", grant_instance},
                                                         {"resourceId", resource},
                                                         {"capabilityId", capability},
                                                         {"scopeKind", "capability"},
                                                         {"scopeId", capability}}}});
    // The failure paths above return null and this one returns the odd value as it is. Callers
    // therefore assert that they got an object before they go on.
    if (!grant.is_object()) ADD_FAILURE() << bj::serialize(grant);
    return grant;
  }
  // Gives the first column of the first row as text. The fallback words can't equal an expected
  // count, so a database that doesn't open, a statement that doesn't prepare or an empty result
  // fails the comparison with a readable value.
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
  // The base address is on loopback, so an action that passes all earlier checks ends in a fixed
  // refusal without needing a server or a network. The instance is connected first, then the grant
  // is given on it.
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
  // The second call with k1 must not run the action again. It answers the kept failure, wrapped in
  // its own code: the new prefix followed by the whole first text, including the
  // "[web_http_private_address]" at its start.
  const std::string replay = refused("connection_execute_capability", execute("k1"));
  EXPECT_EQ(replay, "[connection_action_terminal_failed] connection action failed: " + first);
  // k2 pins a grant other than the one that resolves. The call is turned away before a row is
  // written, which the count of one below confirms.
  EXPECT_EQ(refused("connection_execute_capability", execute("k2", "grant-of-someone-else")),
            "[connection_grant_changed] resolved connection grant does not match the "
            "caller-pinned grant");

  stop();
  // Joins count and status into one text. With a single row MIN(status) is simply that row's
  // status, so "1|failed" shows that the replay added no row and the pinned call left none.
  EXPECT_EQ(ledger("SELECT COUNT(*) || '|' || MIN(status) FROM connector_action_invocations"),
            "1|failed");
  start_desktop();
  // The new process has no memory of the first one, so an identical answer has to come from the
  // stored row.
  EXPECT_EQ(refused("connection_execute_capability", execute("k1")), replay);
  // Another key is a new action.
  EXPECT_EQ(refused("connection_execute_capability", execute("k3")), first);
  stop();
  // The two rows belong to k1 and k3. Usage events also number two: neither the replays of k1 nor
  // the refused pin was counted as use.
  EXPECT_EQ(ledger("SELECT COUNT(*) FROM connector_action_invocations"), "2");
  EXPECT_EQ(ledger("SELECT COUNT(*) FROM connector_usage_events"), "2");
  // The key is in the vault only: no ledger row, stored result or log carries it.
  EXPECT_EQ(ledger("SELECT COUNT(*) FROM connector_action_invocations WHERE bounded_result_json "
                   "LIKE '%sk-live-7007%'"),
            "0");
}

// A stored terminal result is read back from its text: a key its own record names twice makes
// the replay invalid, where the parsed value kept the last one and replayed it; a key doubled
// in its free detail keeps the replay as it was.
TEST_F(ActionDesktopTest, AStoredResultNamingAKeyTwiceIsNotReplayed) {
  start_desktop();
  ok("connection_connect_api_key",
     bj::object{{"input", bj::object{{"instanceId", "app:custom-api:1"},
                                     {"apiKey", "sk-live-7117"},
                                     {"baseUrl", "https://127.0.0.1:9"}}}});
  ok("connection_upsert_grant", bj::object{{"input", bj::object{{"instanceId", "app:custom-api:1"},
                                                                {"capabilityId", "http.read"},
                                                                {"scopeKind", "capability"},
                                                                {"scopeId", "http.read"}}}});
  const std::string first = refused("connection_execute_capability", execute("k1"));
  const std::string replay = refused("connection_execute_capability", execute("k1"));
  // The second case below expects this exact text again, so the test stops here if the replay
  // isn't right with an undamaged row.
  ASSERT_EQ(replay, "[connection_action_terminal_failed] connection action failed: " + first);
  stop();
  // One action has run, so the table holds one row and the query needs no condition. The child is
  // stopped, and the copy stays unchanged as the base for both damaged versions.
  const std::string stored = ledger("SELECT bounded_result_json FROM connector_action_invocations");
  // The edit below searches for this text, and replace() would throw if it weren't found.
  ASSERT_NE(stored.find(R"("detailJson":{)"), std::string::npos) << stored;
  struct Case {
    const char* name;
    std::string text;
    std::string answer_start;  // of the replay's refusal
  };
  const std::string detail = R"("detailJson":{)";
  // Puts two "note" members right behind the opening brace of the detail, giving
  // {"note":1,"note":2,... The inserted text ends in a comma, so it relies on the detail already
  // having a member of its own.
  std::string doubled_detail = stored;
  doubled_detail.replace(doubled_detail.find(detail), detail.size(),
                         detail + R"("note":1,"note":2,)");
  // substr(1) drops the opening brace of the stored text, so the first version reads
  // {"status":"succeeded",... with the real status still following. A reader that kept the last
  // value would see the old failure and notice nothing.
  const Case cases[] = {
      {"its status twice", R"({"status":"succeeded",)" + stored.substr(1),
       "[connection_action_replay_invalid] bounded terminal result for "},
      {"a detail key twice", doubled_detail, replay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner scope closes the statement and the connection before the desktop opens the same
      // database. The update has no condition because there is one row, and each version is built
      // from the untouched copy, so the second case overwrites the damage of the first.
      auto db = storage::open_app_database();
      ASSERT_TRUE(db) << db.error().text();
      auto update = db->prepare("UPDATE connector_action_invocations SET bounded_result_json = ?1");
      ASSERT_TRUE(update && update->bind_text(1, c.text) && update->step().has_value());
    }
    start_desktop();
    const std::string answer = refused("connection_execute_capability", execute("k1"));
    EXPECT_TRUE(answer.starts_with(c.answer_start)) << answer;
    // The message about the doubled field is expected in the status case alone. In the detail case
    // the answer starts with the whole earlier replay text.
    if (c.answer_start != replay) {
      EXPECT_NE(answer.find("duplicate field `status`"), std::string::npos) << answer;
    }
    // The child has to be down before the next round edits the row and starts a new one.
    stop();
  }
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
  // The body carries a recognisable value that is searched for in the audit lines at the end. The
  // intent is passed in separately because it is the part that differs between the calls, and with
  // it the gate that stops them.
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
  // With a reason but no approval the call gets one gate further than w0, and this is where the
  // first audit event, "blocked", comes from.
  const std::string unapproved = refused(
      "connection_execute_capability",
      write("w1", bj::object{{"reason", "ship it"}, {"confirmed", true}, {"riskAccepted", true}}));
  EXPECT_TRUE(unapproved.starts_with("外部写操作需要执行前审批通过: ")) << unapproved;
  // This intent satisfies the gates, so the call goes on to the custom API branch and is stopped
  // there by the loopback address. It leaves two audit events, "attempted" and then "failed".
  const std::string failed = refused(
      "connection_execute_capability",
      write("w2", bj::object{{"reason", "ship it"},
                             {"confirmed", true},
                             {"riskAccepted", true},
                             {"approval", bj::object{{"status", "approved"}, {"id", "ap-1"}}}}));
  EXPECT_TRUE(failed.starts_with("[web_http_private_address] ")) << failed;
  // A loop binding is checked before any other gate, against the approval record it names: an
  // approval in the intent does not stand in for a binding that does not read or has no record.
  const auto bound = [](bj::object binding) {
    // The intent is the one that let w2 through, so the added binding is the sole reason for a
    // different outcome.
    return bj::object{{"reason", "ship it"},
                      {"confirmed", true},
                      {"riskAccepted", true},
                      {"approval", bj::object{{"status", "approved"}, {"id", "ap-1"}}},
                      {"loopApprovalV1", std::move(binding)}};
  };
  // A binding with nothing but a record id lacks the other members and can't be read, which is
  // reported as a mismatch before a record is looked up.
  EXPECT_EQ(refused("connection_execute_capability",
                    write("w3", bound(bj::object{{"approvalRecordId", "apr-1"}}))),
            "loop_approval_payload_mismatch");
  // Here the binding is complete, with roleId given as null, and reads correctly. It names a
  // record that was never stored, so the lookup is what fails.
  EXPECT_EQ(refused("connection_execute_capability",
                    write("w4", bound(bj::object{{"approvalRecordId", "apr-none"},
                                                 {"grantId", "g"},
                                                 {"resourceId", "r"},
                                                 {"connectorId", "custom-api"},
                                                 {"capabilityId", "http.write"},
                                                 {"scheduledTaskId", "t"},
                                                 {"scheduledTaskRunId", "u"},
                                                 {"operation", "scheduled_channel_summary"},
                                                 {"idempotencyKey", "k"},
                                                 {"maxExternalSends", 1},
                                                 {"projectId", "p"},
                                                 {"roleId", nullptr}}))),
            "loop_approval_missing");
  stop();

  std::vector<std::string> stages;
  for (const auto& event : domain::operations::read_operations_audit_log()) {
    // The log also holds events of other commands, so just the write events are taken.
    if (event.action != "connection.capability.execute.write") continue;
    const std::string line = bj::serialize(to_json_value(event));
    EXPECT_EQ(line.find("secret-order-value"), std::string::npos) << line;
    EXPECT_EQ(line.find("sk-live-8008"), std::string::npos) << line;
    // A summary starts with its stage, so the text up to the first space is enough to check the
    // sequence.
    stages.push_back(event.summary.substr(0, event.summary.find(' ')));
  }
  // "blocked" comes from w1, the other two from w2. The missing reason in w0 and the binding
  // refusals in w3 and w4 leave no event under this action.
  EXPECT_EQ(stages, (std::vector<std::string>{"blocked", "attempted", "failed"}));
  // The five rows are w0 to w4. A write refused by a gate still takes its ledger row, unlike the
  // changed pin in the replay test, which is refused before the ledger.
  EXPECT_EQ(ledger("SELECT COUNT(*) FROM connector_action_invocations"), "5");
}

// In read-only mode, with a signed-in account's own registry, a granted write is found and
// refused by the read-only guard, before its
// write intent is read and before any request; a read under its grant still runs (and fails at
// the branch, on the loopback address).
TEST_F(ActionDesktopTest, ReadOnlyModeRefusesAGrantedWriteAndRunsAGrantedRead) {
  // The account is saved from the test process before the desktop starts, so the child comes up
  // already signed in. Its cloud addresses point to loopback, away from any real service.
  commands::cloud_account::CloudAccountSettings account;
  account.verified = true;
  account.account_id = "acct-ro";
  account.device_id = "dev-ro";
  account.cloud_base_url = account.portal_base_url = "http://127.0.0.1:9";
  account.api_key = "nuvra-cloud-key-ro";
  ASSERT_TRUE(commands::cloud_account::save_cloud_account_with_credentials(account));
  start_desktop();
  ok("connection_connect_api_key",
     bj::object{{"input", bj::object{{"instanceId", "app:custom-api:1"},
                                     {"apiKey", "sk-live-9009"},
                                     {"baseUrl", "https://127.0.0.1:9"}}}});
  // Both grants must be given before the mode is switched, because storing a grant is itself
  // refused in read-only mode.
  for (const char* capability : {"http.write", "http.read"}) {
    ok("connection_upsert_grant",
       bj::object{{"input", bj::object{{"instanceId", "app:custom-api:1"},
                                       {"capabilityId", capability},
                                       {"scopeKind", "capability"},
                                       {"scopeId", capability}}}});
  }
  // The signed-in account keeps its connections in a registry file of its own.
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "state" / "connection-auth" / "accounts"));
  // The switch happens in the running desktop, so the next call has to follow it without a
  // restart.
  ok("operations_set_system_mode", bj::object{{"input", bj::object{{"readOnly", true}}}});
  // The intent is complete and approved, so a refusal of the write can't be put down to a missing
  // reason or approval.
  const bj::object intent{{"reason", "ship it"},
                          {"confirmed", true},
                          {"riskAccepted", true},
                          {"approval", bj::object{{"status", "approved"}, {"id", "ap-1"}}}};
  const bj::object write{
      {"input",
       bj::object{
           {"capabilityId", "http.write"},
           {"inputJson",
            bj::object{{"method", "POST"}, {"path", "/orders"}, {"writeIntent", intent}}},
           {"invocationContext", bj::object{{"caller", "workflow"}, {"idempotencyKey", "ro-w"}}}}}};
  // The guard's text ends with the operation it stopped, here the execute prefix followed by the
  // capability name.
  EXPECT_EQ(refused("connection_execute_capability", write),
            std::string(storage::kReadOnlyRefusal) + "connection.capability.execute.http.write");
  // Reaching the loopback refusal proves that the read passed the guard and its grant and got as
  // far as the branch.
  const std::string read = refused("connection_execute_capability", execute("ro-r"));
  EXPECT_TRUE(read.starts_with("[web_http_private_address] ")) << read;
}

// table.write through the Google adapter answers the evidence its provider receipt earns: with
// an updated range it is confirmed by that receipt, without one it stays uncertain. Either way the
// wire form carries the evidence beside the detail, never the signal inside it.
TEST_F(ActionDesktopTest, GoogleTableWriteAnswersItsCompletionEvidence) {
  testing::FakeOAuthServer google;
  // Resource ids are in lower case, while the saved settings and the request path keep the
  // provider's own spelling, SheetAbc123. Both spellings are needed in this test.
  constexpr std::string_view kResource = "app:google-drive:spreadsheet:sheetabc123";
  const bj::value grant =
      connect_google(google,
                     bj::object{{"spreadsheets",
                                 bj::array{bj::object{{"id", "SheetAbc123"}, {"name", "Budget"}}}}},
                     kResource, "table.write");
  ASSERT_TRUE(grant.is_object());

  // The reply is what the fake Google answers; the other members are the evidence expected for it.
  struct Case {
    std::string key;
    std::string reply;
    std::string_view state, method, verified, summary;
    bj::array remote;
  };
  // The remote reference comes from the range in the reply, A5:B6, not from the A1:B2 that was
  // asked for. "Sheet1!A5:B6" becomes "sheet1-a5-b6": lower case, with the "!" and ":" turned into
  // "-". A reply without a range gives no reference at all.
  const Case cases[] = {
      {"g1", R"({"updates":{"updatedRange":"Sheet1!A5:B6","updatedRows":2,"updatedCells":4}})",
       "confirmed", "provider_receipt", "confirmed",
       "Google table.write returned a stable provider receipt.",
       bj::array{"google_sheet_range:sheetabc123:sheet1-a5-b6"}},
      {"g2", R"({"updates":{"updatedRows":2}})", "uncertain", "none", "unverifiable",
       "Google table.write returned without a stable provider receipt.", bj::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The fake matches the decoded path; the recorded target keeps the encoding sent.
    google.script("/v4/spreadsheets/SheetAbc123/values/Sheet1!A1:B2:append",
                  {200, "application/json", c.reply});
    bj::object input{
        {"range", "Sheet1!A1:B2"},
        {"values", bj::array{bj::array{"a", 1}, bj::array{"b", 2}}},
        {"writeIntent",
         bj::object{{"reason", "r"},
                    {"confirmed", true},
                    {"riskAccepted", true},
                    {"approval", bj::object{{"status", "approved"}, {"id", "ap-g"}}}}}};
    // Both replies must come back as a success with the same message. The doubt about the second
    // one shows in the evidence, not as an error of the command.
    const bj::value wrote = ok(
        "connection_execute_capability",
        bj::object{{"input",
                    bj::object{{"capabilityId", "table.write"},
                               {"inputJson", std::move(input)},
                               {"invocationContext",
                                bj::object{{"caller", "workflow"}, {"idempotencyKey", c.key}}}}}});
    ASSERT_TRUE(wrote.is_object()) << bj::serialize(wrote);
    EXPECT_EQ(wrote.at("message"), "Google table.write completed.") << bj::serialize(wrote);
    const bj::object& detail = wrote.at("detailJson").as_object();
    EXPECT_FALSE(detail.contains("nuvraCompletionSignal"));
    EXPECT_FALSE(detail.contains("nuvraCompletionEvidence"));
    // if_contains gives a null pointer for a missing member, so the assertion ends the test before
    // the pointer is used.
    const bj::value* evidence = wrote.as_object().if_contains("completionEvidence");
    ASSERT_TRUE(evidence && evidence->is_object()) << bj::serialize(wrote);
    // The invocation id is made at run time, so it is taken from the answer's detail. The evidence
    // has to name the same invocation in two places, evidenceRefs and invocationRef.
    const std::string invocation =
        "connector_action_invocation:" +
        std::string(detail.at("actionRunner").at("invocationId").as_string());
    const bj::value& verification = evidence->at("verification");
    EXPECT_EQ(verification.at("method"), bj::value(c.method));
    EXPECT_EQ(verification.at("status"), bj::value(c.verified));
    // The order counts: first the invocation, then the resource. The resource id is written with
    // "-" for ":", so app:google-drive:spreadsheet:sheetabc123 becomes
    // app-google-drive-spreadsheet-sheetabc123.
    EXPECT_EQ(verification.at("evidenceRefs"),
              (bj::array{bj::value(invocation),
                         "google_resource:app-google-drive-spreadsheet-sheetabc123"}));
    EXPECT_TRUE(verification.at("checkedAt").is_string());
    // Method, status, evidenceRefs and checkedAt make four. The count catches a further member
    // that the separate checks would miss. The time differs on each run, so just its type is
    // checked above.
    EXPECT_EQ(verification.as_object().size(), 4u) << bj::serialize(verification);
    EXPECT_EQ(evidence->at("schemaVersion"), 1);
    EXPECT_EQ(evidence->at("actionId"), "table.write");
    EXPECT_EQ(evidence->at("routeKind"), "api");
    EXPECT_EQ(evidence->at("routeRef"), wrote.at("route").at("routeId"));
    EXPECT_EQ(evidence->at("invocationRef"), bj::value(invocation));
    // The target is compared as a whole object, so an added or missing member fails too. The grant
    // id ties the evidence to the grant made during the sign-in.
    EXPECT_EQ(evidence->at("target"), (bj::object{{"connectorId", "google"},
                                                  {"instanceId", "app:google-drive"},
                                                  {"resourceId", kResource},
                                                  {"grantId", grant.at("id")}}));
    EXPECT_EQ(evidence->at("completionState"), bj::value(c.state));
    EXPECT_EQ(evidence->at("remoteRefs"), c.remote);
    EXPECT_EQ(evidence->at("summary"), bj::value(c.summary));
  }
  // Two cases, two requests: the uncertain result did not make the program send the write again,
  // which could have appended the rows twice.
  EXPECT_EQ(
      google.requests_to("/v4/spreadsheets/SheetAbc123/values/Sheet1%21A1%3AB2:append").size(), 2u);
}

// A Drive file past maxBytes is refused with its whole length, whether the reply announced its
// length or only ended it by closing the connection.
TEST_F(ActionDesktopTest, GoogleDriveReadRefusesAFilePastMaxBytesWithItsLength) {
  testing::FakeOAuthServer google;
  constexpr std::string_view kResource = "app:google-drive:drive-file:filexyz123";
  // The saved setting names the file by its provider id, FileXyz123, and the grant uses the
  // lower-case resource id made from it.
  const bj::value grant = connect_google(
      google, bj::object{{"files", bj::array{bj::object{{"id", "FileXyz123"}, {"name", "Notes"}}}}},
      kResource, "drive.file.read");
  ASSERT_TRUE(grant.is_object());
  struct Case {
    std::string key;
    bool close_delimited;
  };
  for (const Case& c : {Case{"d1", false}, Case{"d2", true}}) {
    SCOPED_TRACE(c.key);
    // The metadata and the content share the path; they are asked for in that order.
    google.script("/drive/v3/files/FileXyz123",
                  {200, "application/json",
                   R"({"id":"FileXyz123","name":"notes.txt","mimeType":"text/plain"})"});
    // The content is far longer than the limit of 10 bytes, so the difference between stopping at
    // the limit and learning the full length is visible in the message.
    testing::OAuthScriptedReply content{200, "text/plain", std::string(300000, 'a')};
    // With a close-delimited reply the length is unknown until the connection ends. The reader has
    // to count to the end to report the same number as in the announced case.
    content.close_delimited = c.close_delimited;
    google.script("/drive/v3/files/FileXyz123", content);
    std::string error;
    const auto read = answered(
        "connection_execute_capability",
        bj::object{
            {"input", bj::object{{"capabilityId", "drive.file.read"},
                                 {"inputJson", bj::object{{"maxBytes", 10}}},
                                 {"invocationContext",
                                  bj::object{{"caller", "workflow"}, {"idempotencyKey", c.key}}}}}},
        error);
    // The streamed text is evaluated when the expectation fails, which is when a value exists, so
    // the dereference never meets an empty result.
    EXPECT_FALSE(read) << bj::serialize(*read);
    EXPECT_NE(error.find("Google Drive file exceeds maxBytes: 300000 > 10"), std::string::npos)
        << error;
  }
}

// A Gmail send goes out through the installation's HTTP proxy, as every Google call does: the
// Gmail address is unreachable but through the proxy, which the fake stands in for.
TEST_F(ActionDesktopTest, GmailSendGoesThroughTheInstallationProxy) {
  testing::FakeOAuthServer google;
  // Names under .invalid are reserved and never resolve, so a direct call to this API address
  // can't succeed. The sign-in itself still runs against the fake's own address.
  const bj::value grant = connect_google(google, bj::object(), "app:gmail:mailbox:me",
                                         "message.send", "app:gmail", "http://gmail.invalid");
  ASSERT_TRUE(grant.is_object());
  // The proxy is set after the sign-in and while the desktop is running, so the send has to pick
  // it up without a restart. The fake's own address serves as the proxy.
  testing::write_file(storage_plane::data_dir() / "state" / "install-settings.json",
                      R"({"proxy":")" + google.origin() + R"("})");
  // The reply is scripted under the bare path, although the request reaches the fake with the full
  // address as its target.
  google.script("/gmail/v1/users/me/messages/send",
                {200, "application/json", R"({"id":"msg-1","threadId":"thr-1"})"});
  bj::object input{{"to", "someone@example.com"},
                   {"subject", "Hi"},
                   {"text", "Hello"},
                   {"writeIntent",
                    bj::object{{"reason", "r"},
                               {"confirmed", true},
                               {"riskAccepted", true},
                               {"approval", bj::object{{"status", "approved"}, {"id", "ap-m"}}}}}};
  std::string error;
  // The call names its instance through targetInstanceId, because the grant for this test was
  // given on app:gmail and not on the helper's default, app:google-drive.
  const auto sent = answered(
      "connection_execute_capability",
      bj::object{
          {"input", bj::object{{"capabilityId", "message.send"},
                               {"targetInstanceId", "app:gmail"},
                               {"inputJson", std::move(input)},
                               {"invocationContext",
                                bj::object{{"caller", "workflow"}, {"idempotencyKey", "m1"}}}}}},
      error);
  ASSERT_TRUE(sent) << error;
  EXPECT_EQ(sent->at("message"), "Gmail message.send completed.") << bj::serialize(*sent);
  EXPECT_EQ(sent->at("outputJson").at("messageId"), "msg-1");
  std::size_t proxied = 0;
  for (const testing::OAuthRecordedRequest& r : google.requests()) {
    // A client talking to an HTTP proxy sends the whole address as request target, whereas a
    // direct request carries the path. Matching the full form therefore proves the way the message
    // went.
    if (r.target == "http://gmail.invalid/gmail/v1/users/me/messages/send") {
      ++proxied;
      // The expected text includes a version number, so a change of the program's user agent has
      // to be repeated here.
      EXPECT_EQ(r.header("user-agent"), "Nuvra/2.9.30");
    }
  }
  // Exactly one request: a second one would mean that the mail was sent twice.
  EXPECT_EQ(proxied, 1u);
}

// The grant, resource and route commands' own refusals and argument errors, in order of the
// checks: arguments, then the read-only guard, then the browser pairing rule.
TEST_F(ActionDesktopTest, GrantResourceAndRouteCommandsRefuseInTheirOrder) {
  start_desktop();
  const std::string paired = "paired:" + std::string(64, 'a');
  // Builds a pairing grant in which the scope kind and status vary. Without a status the member is
  // left out, so the program's own default applies.
  const auto grant = [&](std::string scope_kind, std::optional<std::string> status) {
    bj::object in{{"instanceId", "app:browser_automation"},
                  {"capabilityId", "browser.capture.library"},
                  {"scopeKind", scope_kind},
                  {"scopeId", paired}};
    if (status) in["status"] = *status;
    return bj::object{{"input", std::move(in)}};
  };
  constexpr std::string_view kPairing = "浏览器保存权限要在浏览器设置里确认";
  struct Case {
    std::string command;
    bj::value args;
    std::string error;  // empty: answered
  };
  // The first two cases show that the pairing rule ignores letter case and treats a missing status
  // like an active one. The missing fields are reported before other rules apply. For the resource
  // list, a query that is absent and one that is null are both accepted.
  const std::vector<Case> cases{
      {"connection_upsert_grant", grant("Browser_Pairing", std::nullopt), std::string(kPairing)},
      {"connection_upsert_grant", grant("BROWSER_PAIRING", "Active"), std::string(kPairing)},
      {"connection_upsert_grant",
       bj::object{{"input", bj::object{{"instanceId", "app:notion"}, {"scopeKind", "role"}}}},
       "invalid args `input` for command `connection_upsert_grant`: missing field `scopeId`"},
      {"connection_resolve_route", bj::object{{"input", bj::object{{"roleId", "r"}}}},
       "invalid args `input` for command `connection_resolve_route`: missing field "
       "`capabilityId`"},
      {"connection_list_resources", bj::object{}, ""},
      {"connection_list_resources", bj::object{{"query", nullptr}}, ""},
  };
  for (const Case& c : cases) {
    std::string error;
    auto value = answered(c.command, c.args, error);
    if (c.error.empty()) {
      EXPECT_TRUE(value) << c.command << " " << bj::serialize(c.args) << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.command << " " << bj::serialize(c.args);
    }
  }
  // A text where an object belongs is an argument error. The start and the end of the message are
  // checked and the wording between them is left open.
  const std::string bad_query =
      refused("connection_list_resources", bj::object{{"query", "app:notion"}});
  EXPECT_TRUE(bad_query.starts_with("invalid args `query` for command `connection_list_resources`"))
      << bad_query;
  EXPECT_TRUE(bad_query.ends_with("expected struct ConnectionResourceListQuery")) << bad_query;
  // A pairing grant that is not active passes, and is the only one stored; its keys come in the
  // record's order.
  const bj::value stored = ok("connection_upsert_grant", grant("browser_pairing", "disabled"));
  std::vector<std::string> keys;
  for (const auto& member : stored.as_object()) keys.emplace_back(member.key());
  // Members are collected in the order they arrive, so the comparison also fails when names are
  // right but their order changes. resourceId is present although the input didn't give one.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "id", "instanceId", "resourceId",
                                            "capabilityId", "scopeKind", "scopeId", "granteeLabel",
                                            "status", "createdAt", "updatedAt"}));
  EXPECT_EQ(stored.at("status"), "disabled");
  // The refused attempts above used the same scope id, so a count of one shows that they stored
  // nothing.
  EXPECT_EQ(ledger("SELECT COUNT(*) FROM app_connection_grants WHERE scope_id = '" + paired + "'"),
            "1");
}

TEST_F(ActionDesktopTest, ReadOnlyModeRefusesEveryStoringCommandFirst) {
  // The mode is written to disk before the launch, so the desktop is read-only from its first
  // command. The folder has to be made first, as no earlier start has created it.
  std::filesystem::create_directories(storage::state_system_mode_path().parent_path());
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the child reads it.
  std::ofstream(storage::state_system_mode_path()) << R"({"readOnly":true})";
  start_desktop();
  const std::string guard(storage::kReadOnlyRefusal);
  struct Case {
    std::string command;
    bj::object input;
    std::string error;  // empty: answered
  };
  // A refusal ends in the name of the stopped operation, which differs from the command name:
  // connection_upsert_grant gives connection.grant.upsert. For discovery, "persist" set to false
  // behaves like leaving it out.
  const std::vector<Case> cases{
      // The guard comes before the browser pairing rule.
      {"connection_upsert_grant",
       {{"instanceId", "app:browser_automation"},
        {"capabilityId", "browser.capture.library"},
        {"scopeKind", "browser_pairing"},
        {"scopeId", "paired:" + std::string(64, 'a')}},
       guard + "connection.grant.upsert"},
      {"connection_upsert_resource",
       {{"instanceId", "app:notion"}, {"kind", "page"}, {"displayName", "P"}},
       guard + "connection.resource.upsert"},
      // Without "persist" nothing is stored, so the discovery runs in read-only mode.
      {"connection_discover_resources", {{"instanceId", "app:notion"}}, ""},
      {"connection_discover_resources",
       {{"instanceId", "app:notion"}, {"persist", true}},
       guard + "connection.resource.discover"},
      {"connection_discover_resources", {{"instanceId", "app:notion"}, {"persist", false}}, ""},
      {"connection_database_save_scope",
       {{"instanceId", "app:database:1"}, {"tables", bj::array{"public.items"}}},
       guard + "connection.database.scope"},
  };
  for (const Case& c : cases) {
    std::string error;
    auto value = answered(c.command, bj::object{{"input", c.input}}, error);
    if (c.error.empty()) {
      EXPECT_TRUE(value) << c.command << " " << bj::serialize(c.input) << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.command << " " << bj::serialize(c.input);
    }
  }
  // The pairing grant in the first case must not have left a row behind its refusal.
  EXPECT_EQ(ledger("SELECT COUNT(*) FROM app_connection_grants"), "0");
  // A test records its result, so it is refused too, and the instance keeps what it had.
  EXPECT_EQ(refused("connection_test_instance", bj::object{{"instanceId", "app:notion"}}),
            guard + "connection.instance.test");
  // Reading an instance still works in this mode, and the null result shows that the refused test
  // recorded nothing.
  EXPECT_TRUE(ok("connection_get_instance", bj::object{{"instanceId", "app:notion"}})
                  .at("lastTestResult")
                  .is_null());
}

// A reviewed foreign-host capability: the connector's catalog entry carries the reviewed catalog
// and contracts, so a valid input passes the catalog, contract and input checks and reaches the
// session check, which refuses it with no host session connected; an input the reviewed schema
// does not take is refused by its own check first.
TEST_F(ActionDesktopTest, AReviewedForeignHostActionIsCheckedUpToItsSession) {
  namespace ca = domain::connection_actions;
  // The catalog is built with the program's own constants and functions, so it agrees with what
  // the desktop expects of a reviewed host. The resource and server named in the contract must
  // match the entry in catalog.resources below.
  ca::ForeignHostCapabilityContractV1 contract;
  contract.capability_id = contract.tool_id = "lookup_item";
  contract.resource_id = "external-app:tracker";
  contract.server_id = "tracker";
  contract.title = "Look up an item";
  // The schema asks for a text "id" and forbids further members. These two rules are what the
  // second and third cases break, one each.
  contract.input_schema =
      bj::parse(R"({"type":"object","required":["id"],"properties":{"id":{"type":"string"}},)"
                R"("additionalProperties":false})");
  contract.output_schema =
      bj::parse(R"({"type":"object","properties":{"title":{"type":"string"}}})");
  contract.effect = "read";
  contract.operation_mode = "synchronous";
  contract.approval_policy = "none";
  contract.tool_schema_digest = "sha256:" + std::string(64, 'd');
  ca::ForeignHostCatalogProjectionV1 catalog;
  catalog.adapter_id = ca::kForeignHostAdapterId;
  catalog.connection_instance_id = ca::kForeignHostInstanceId;
  catalog.credential_custody = ca::kForeignHostCredentialCustody;
  catalog.host_identity = ca::expected_foreign_host_identity();
  catalog.package_digest = "sha256:" + std::string(64, '4');
  catalog.resources = {{"external-app:tracker", "tracker", "external_app"}};
  catalog.capabilities = {contract};
  // The digest is computed last, over the filled catalog. A field changed after this line would
  // leave it out of step with the content.
  catalog.catalog_digest = ca::foreign_host_catalog_digest(catalog);

  start_desktop();
  // The catalog reaches the desktop as saved settings, along with a reference to a host session.
  // No such session is connected, which is what lets a valid call end at the session check.
  ok("save_config",
     bj::object{
         {"config",
          bj::object{
              {"appConnections",
               bj::object{
                   {"foreignHosts",
                    bj::object{{"codexAppServer",
                                bj::object{{"enabled", true},
                                           {"catalog", ca::foreign_host_catalog_to_json(catalog)},
                                           {"opaqueHostSessionRef", "host-session-1"}}}}}}}}}});
  const std::string instance(ca::kForeignHostInstanceId);
  const bj::value host = ok("connection_get_instance", bj::object{{"instanceId", instance}});
  ASSERT_TRUE(host.is_object()) << bj::serialize(host);
  // A configured status shows that the saved catalog was accepted; without it the refusals below
  // could have another cause.
  EXPECT_EQ(host.at("status"), "configured");
  const bj::value grant = ok("connection_upsert_grant",
                             bj::object{{"input", bj::object{{"instanceId", instance},
                                                             {"resourceId", contract.resource_id},
                                                             {"capabilityId", "lookup_item"},
                                                             {"scopeKind", "capability"},
                                                             {"scopeId", "lookup_item"}}}});
  ASSERT_TRUE(grant.is_object()) << bj::serialize(grant);
  // Targets the host instance directly with a key and an input from the case; this local name
  // hides the fixture's call() for the rest of the test.
  auto call = [&](std::string key, bj::value input) {
    return bj::object{
        {"input", bj::object{{"capabilityId", "lookup_item"},
                             {"targetInstanceId", instance},
                             {"inputJson", std::move(input)},
                             {"invocationContext",
                              bj::object{{"caller", "workflow"}, {"idempotencyKey", key}}}}}};
  };
  struct Case {
    const char* name;
    bj::value input;
    const char* refusal;
  };
  // The inputs differ in one point each from the valid {"id":"item-1"}: a number instead of a
  // text, or one member too many. Both get the schema refusal and not the session one, which
  // proves that the input is checked first.
  const Case cases[] = {
      {"a valid input", bj::object{{"id", "item-1"}},
       "[foreign_host_session_unavailable] The reviewed foreign-host session is unavailable."},
      {"a number where the schema takes a text", bj::object{{"id", 7}},
       "[foreign_host_input_schema_invalid] The foreign-host input did not match the reviewed "
       "schema."},
      {"a member the schema does not allow", bj::object{{"id", "item-1"}, {"extra", true}},
       "[foreign_host_input_schema_invalid] The foreign-host input did not match the reviewed "
       "schema."},
  };
  // The counter gives the keys fh-1, fh-2 and fh-3. With a shared key the later calls would be
  // taken for the first action instead of being checked on their own input.
  int n = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(refused("connection_execute_capability", call("fh-" + std::to_string(++n), c.input)),
              c.refusal)
        << c.name;
  }
}

}  // namespace
}  // namespace nuvra
