// The executor driven directly: the private-brief rule, the write gates with their audit
// events, failure classification and the chat.generate branch against the loopback
// OpenAI-compatible fake.
#include "domain/connectors/service/action_executor.h"

#include <fstream>

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/company/approval_records.h"
#include "domain/operations/audit_log.h"
#include "storage/app_database.h"
#include "testing/fake_model_server.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;
using testing::FakeModelReply;
using testing::FakeModelServer;

// Reports malformed JSON with EXPECT rather than ASSERT, because a fatal assertion returns void
// and cannot be used in a function that returns a value. The test then goes on with a null value
// and is already marked as failed.
bj::value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : bj::value();
}

// Builds the smallest route the tests share: an app instance and a grant that points at it, both
// scoped to project p1. It sets no resource and no instance or grant status, so tests that depend
// on those fill them in on the returned copy. For "slack" the instance id becomes "app:slack", and
// the grant repeats it so the two stay bound.
records::ResolvedConnectionRoute route_of(std::string connector, std::string capability) {
  records::ResolvedConnectionRoute r;
  r.route_id = "route-1";
  r.connector_id = connector;
  r.capability_id = capability;
  r.instance.id = "app:" + connector;
  r.instance.connector_id = connector;
  r.instance.source_kind = "app";
  r.instance.metadata_json = bj::object();
  r.grant.id = "grant-1";
  r.grant.instance_id = r.instance.id;
  r.grant.scope_kind = "project";
  r.grant.scope_id = "p1";
  r.scope_match = {"project", "p1", "explicit"};
  r.detail_json = bj::object();
  return r;
}

// Drives execute_connection_action without a real configuration store. Each test hands over a
// route, input text and a configuration, then judges the outcome and the audit events left behind.
class ExecutorTest : public testing::TestEnvironment {
 protected:
  // The loader holds its own copy of the configuration, so it outlives this function's argument.
  // It ignores its flag and gives the same answer on every call.
  ConnectionActionEnv env_with(bj::value config) {
    ConnectionActionEnv env;
    env.load_config = [config](bool) -> std::expected<bj::value, std::string> { return config; };
    return env;
  }
  ExecutorOutcome run(const records::ResolvedConnectionRoute& route, std::string_view input,
                      bj::value config = bj::object()) {
    // The requested capability is copied from the route, so the two agree in every test that goes
    // through this helper. Tests that need another loader build the request and environment
    // themselves.
    ExecuteConnectionCapabilityInput request;
    request.capability_id = route.capability_id;
    return execute_connection_action(env_with(std::move(config)), request, route, parse(input));
  }
  // Reduces the audit log to its stage names in log order. Reading the stage with at() throws when
  // an event has no payload entry of that name, so an event of an unexpected shape fails the test
  // instead of being skipped.
  std::vector<std::string> audit_stages() {
    std::vector<std::string> out;
    for (const auto& e : operations::read_operations_audit_log()) {
      out.push_back(std::string(e.payload_json->at("stage").as_string()));
    }
    return out;
  }
};

// The refusal has to come before the loader runs, because loading is the first step that touches
// the connection's configuration. The flag captured by the lambda proves the order, and the
// not-dispatched class tells callers that nothing went out.
TEST_F(ExecutorTest, GmailThreadReadIsRefusedBeforeTheConfigurationIsLoaded) {
  ExecuteConnectionCapabilityInput request;
  request.capability_id = "message.read";
  ConnectionActionEnv env;
  bool loaded = false;
  env.load_config = [&](bool) -> std::expected<bj::value, std::string> {
    loaded = true;
    return bj::object();
  };
  auto out = execute_connection_action(env, request, route_of("gmail", "message.read"), {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().dispatch_class, DispatchClass::kNotDispatched);
  EXPECT_TRUE(out.error().message.starts_with("[gmail_snapshot_private_delivery_required]"));
  EXPECT_FALSE(loaded);
}

// The loader's text must arrive unchanged, with no prefix or rewording, since the whole message is
// compared. The chat.generate route is one that has a branch, so the error cannot come from a
// missing one.
TEST_F(ExecutorTest, AConfigurationFailureEndsTheActionWithTheLoadersText) {
  ExecuteConnectionCapabilityInput request;
  ConnectionActionEnv env;
  env.load_config = [](bool) -> std::expected<bj::value, std::string> {
    return std::unexpected(std::string("读取连接投影配置失败: broken"));
  };
  auto out = execute_connection_action(env, request, route_of("ai-providers", "chat.generate"),
                                       bj::object());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "读取连接投影配置失败: broken");
}

TEST_F(ExecutorTest, RoutesWithoutABranchAreRefusedByName) {
  // The three pairs cover two ways to have no branch: connectors that are looked up outside this
  // library, with no lookup installed by the test, and custom-api, which has a branch here but not
  // for http.delete. All end in the same text and stay unclassified.
  for (auto [connector, capability] :
       std::vector<std::pair<std::string, std::string>>{{"feishu", "document.read"},
                                                        {"notion", "document.read"},
                                                        {"custom-api", "http.delete"}}) {
    auto out = run(route_of(connector, capability), "{}");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "连接执行暂不支持 " + connector + "/" + capability);
    EXPECT_EQ(out.error().dispatch_class, DispatchClass::kUnclassified);
  }
}

// Pins the three positions in which a code counts: the whole text, the first bracket pair, and a
// prefix followed by a colon. A code in the first brackets counts even after other words, as in
// "prefix [code] late". When the first brackets hold something else, a code later in the text is
// ignored, and a longer word that merely begins with the code is no match.
TEST(FailureClassification, CodesAreMatchedOnlyWhereTheyLead) {
  struct Case {
    std::string_view text;
    DispatchClass expected;
  } cases[] = {
      {"[managed_audio_not_dispatched] nothing sent", DispatchClass::kNotDispatched},
      {"audio_voice_not_dispatched", DispatchClass::kNotDispatched},
      {"managed_audio_submission_unconfirmed: timed out", DispatchClass::kOutcomeUnknown},
      {"prefix [managed_audio_submission_unconfirmed] late", DispatchClass::kOutcomeUnknown},
      {"failed [other] then managed_audio_not_dispatched", DispatchClass::kUnclassified},
      {"managed_audio_not_dispatched_extra", DispatchClass::kUnclassified},
      {"[managed_audio_not_dispatchedX] no", DispatchClass::kUnclassified},
      {"plain failure", DispatchClass::kUnclassified},
  };
  // The text is streamed into the failure message because the cases have no name of their own.
  for (const Case& c : cases) {
    EXPECT_EQ(classify_connection_failure(c.text), c.expected) << c.text;
  }
}

// Slack sends have no branch here yet, so an approved send reaches the dispatcher and fails
// there: exactly the path of a write that fails at its provider.
TEST_F(ExecutorTest, WriteGatesRefuseInOrderAndAuditOnlyWhatTheyShould) {
  // Each case gets one step further than a gate allows or is stopped by it. A missing reason, a
  // missing confirmation and a bad loop binding leave no audit event, a missing approval leaves
  // "blocked", and a write that passes leaves "attempted" and then "failed". The inputs also pin
  // details: the string "true" is not a confirmation, snake_case keys are read too, a blank
  // approval id is no id, and " Approved " is trimmed and compared without case.
  struct Case {
    std::string name;
    std::string input;
    std::string error;
    DispatchClass kind;
    std::vector<std::string> stages;
  } cases[] = {
      {"no write intent",
       R"({"text":"hi"})",
       "外部写操作需要 writeIntent.reason 审计原因。",
       DispatchClass::kNotDispatched,
       {}},
      {"confirmed as a string",
       R"({"writeIntent":{"reason":"r","confirmed":"true","riskAccepted":true}})",
       "外部写操作需要 writeIntent.confirmed=true 且 riskAccepted=true。",
       DispatchClass::kNotDispatched,
       {}},
      {"not approved",
       R"({"write_intent":{"reason":"r","confirmed":true,"risk_accepted":true,"approval":{"status":"approved","id":"  "}}})",
       "外部写操作需要执行前审批通过: message.send 需要 writeIntent.approval.status=approved 且 "
       "approvalId。",
       DispatchClass::kNotDispatched,
       {"blocked"}},
      {"approved",
       R"({"text":"hé","writeIntent":{"reason":"r","confirmed":true,"riskAccepted":true,"approval":{"status":" Approved ","approvalId":"a1"}}})",
       "连接执行暂不支持 slack/message.send",
       DispatchClass::kUnclassified,
       {"attempted", "failed"}},
      {"smoke source",
       R"({"writeIntent":{"reason":"r","confirmed":true,"riskAccepted":true,"source":"app-connections-smoke"}})",
       "连接执行暂不支持 slack/message.send",
       DispatchClass::kUnclassified,
       {"attempted", "failed"}},
      {"loop binding that is not a whole binding",
       R"({"writeIntent":{"reason":"r","confirmed":true,"riskAccepted":true,"approval":{"status":"approved","approvalId":"a"},"loopApprovalV1":{"approvalRecordId":"x"}}})",
       "loop_approval_payload_mismatch",
       DispatchClass::kNotDispatched,
       {}},
      {"loop binding without its record",
       R"({"writeIntent":{"reason":"r","confirmed":true,"riskAccepted":true,"approval":{"status":"approved","approvalId":"a"},"loopApprovalV1":{"approvalRecordId":"x","grantId":"g","resourceId":"r","connectorId":"slack","capabilityId":"message.send","scheduledTaskId":"t","scheduledTaskRunId":"u","operation":"scheduled_slack_summary","idempotencyKey":"k","maxExternalSends":1,"projectId":"p1","roleId":null}}})",
       "loop_approval_missing",
       DispatchClass::kNotDispatched,
       {}},
  };
  // The stages are compared as a whole list, so the data directory is emptied before each run.
  // Otherwise the events of an earlier case would be counted in the next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_dir());
    auto out = run(route_of("slack", "message.send"), c.input);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, c.error);
    EXPECT_EQ(out.error().dispatch_class, c.kind);
    EXPECT_EQ(audit_stages(), c.stages);
  }
}

// A pre-approved scheduled send: the binding is checked against its stored approval record, the
// route and the clock before any other gate; a passing one needs no approval in the intent.
TEST_F(ExecutorTest, LoopBindingsAreCheckedAgainstTheirApprovalRecord) {
  // The approval table must exist before store() can insert a record. The remaining setup adds the
  // parent tables with one row each, using the ids "t" and "c" that store() writes into its
  // records.
  ASSERT_TRUE(company::register_approval_record_migrations());
  // The tenant and company the approvals belong to, as far as the approval keys look.
  {
    // The connection lives only inside this block and is closed before store() opens its own.
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE(
        c->exec("CREATE TABLE tenants (id TEXT PRIMARY KEY); CREATE TABLE companies (id "
                "TEXT PRIMARY KEY); INSERT INTO tenants VALUES ('t'); INSERT INTO "
                "companies VALUES ('c')"));
  }
  // Writes one approval record and returns its id, which the loop binding must then name. The
  // terms in the payload mirror those that input() sends, so a case differs from a valid binding
  // only in what it changes on purpose. On failure it records a test error and returns an empty
  // id.
  const auto store = [&](std::string status, std::string expires) {
    auto c = storage::open_app_database();
    EXPECT_TRUE(c);
    company::NewApprovalRecord r;
    r.tenant_id = "t";
    r.company_id = "c";
    r.project_id = "p1";
    r.scope_kind = "project";
    r.scope_id = "p1";
    r.trigger_kind = "scheduled_task";
    r.status = status;
    r.requested_by = "u";
    r.requested_at = "2026-01-01T00:00:00Z";
    r.expires_at = expires;
    // The expiry is stored twice, in the record and inside the bound payload, from the same
    // argument. A case that changes it therefore keeps both in step.
    r.payload = bj::object{{"loopApprovalV1", bj::object{{"scheduledTaskId", "task-1"},
                                                        {"grantId", "grant-1"},
                                                        {"resourceId", "res-1"},
                                                        {"operation", "scheduled_slack_summary"},
                                                        {"connectorId", "slack"},
                                                        {"capabilityId", "message.send"},
                                                        {"maxExternalSends", 1},
                                                        {"projectId", "p1"},
                                                        {"expiresAt", expires}}}};
    auto made = company::create_approval_record(*c, r);
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->id : std::string();
  };
  // Only the route's own capability varies. The instance, grant and resource keep allowing
  // message.send alone, so asking for "document.write" creates a route that disagrees with its
  // binding while the rest still matches.
  const auto route = [](std::string capability) {
    records::ResolvedConnectionRoute r = route_of("slack", capability);
    r.instance.status = "configured";
    r.instance.capability_ids = {"message.send"};
    r.grant.status = "active";
    r.grant.capability_id = "message.send";
    r.grant.resource_id = "res-1";
    records::ResourceHandle res;
    // The resource id equals the grant's resource id and the one in the binding, and its instance
    // id is that of the route. These links must agree for the passing case to get through.
    res.id = "res-1";
    res.instance_id = r.instance.id;
    res.connector_id = "slack";
    res.status = "configured";
    res.capability_ids = {"message.send"};
    r.resource = res;
    return r;
  };
  // The flag decides whether the intent also carries an ordinary approval. That lets one case pass
  // without it and others fail despite it, which shows that the stored record decides and not the
  // intent.
  const auto input = [](std::string record_id, bool approved) {
    bj::object intent{{"reason", "r"}, {"confirmed", true}, {"riskAccepted", true}};
    if (approved) intent["approval"] = bj::object{{"status", "approved"}, {"approvalId", "a1"}};
    // The idempotency key is made from the task and run ids given beside it: task-1 and run-1 end
    // the text "scheduled-slack-summary:v1:task-1:run-1". Change them together.
    intent["loopApprovalV1"] =
        bj::object{{"approvalRecordId", record_id},
                   {"grantId", "grant-1"},
                   {"resourceId", "res-1"},
                   {"connectorId", "slack"},
                   {"capabilityId", "message.send"},
                   {"scheduledTaskId", "task-1"},
                   {"scheduledTaskRunId", "run-1"},
                   {"operation", "scheduled_slack_summary"},
                   {"idempotencyKey", "scheduled-slack-summary:v1:task-1:run-1"},
                   {"maxExternalSends", 1},
                   {"projectId", "p1"},
                   {"roleId", nullptr}};
    return json::write(bj::value(bj::object{{"text", "hi"}, {"writeIntent", intent}}));
  };
  const std::string later = "2099-01-01T00:00:00Z";
  struct Case {
    std::string name;
    std::string record_status;
    std::string expires;
    std::string capability;
    bool approved_in_intent;
    std::string error;
    std::vector<std::string> stages;
  };
  // The first case is the only one that reaches the dispatcher, where the missing Slack branch
  // ends it, so it alone leaves events. The other three are refused by the binding check: two of
  // them carry a full approval in the intent and are still refused, for expiry and for a pending
  // record.
  for (const Case& c : std::vector<Case>{
           {"bound and approved", "approved", later, "message.send", false,
            "连接执行暂不支持 slack/message.send", {"attempted", "failed"}},
           {"expired, whatever the intent says", "approved", "2020-01-01T00:00:00Z",
            "message.send", true, "loop_approval_expired", {}},
           {"still pending", "pending", later, "message.send", true, "loop_approval_not_approved",
            {}},
           {"another action", "approved", later, "document.write", false,
            "loop_capability_mismatch", {}},
       }) {
    SCOPED_TRACE(c.name);
    const std::string id = store(c.record_status, c.expires);
    // The log is not cleared between these cases, because the tables made above have to last for
    // the whole test. The count taken before the run marks where this case's events begin, and
    // only the tail after it is compared.
    const std::size_t before = audit_stages().size();
    auto out = run(route(c.capability), input(id, c.approved_in_intent));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, c.error);
    const std::vector<std::string> stages = audit_stages();
    EXPECT_EQ(std::vector<std::string>(stages.begin() + before, stages.end()), c.stages);
    if (!c.stages.empty()) {
      const auto events = operations::read_operations_audit_log();
      // The index is the first event of this case, the "attempted" one. Its gate must name the
      // loop binding as the source of the approval, which distinguishes it from an approval given
      // in the intent.
      const bj::value& gate = events[before].payload_json->at("writeIntent").at("approvalGate");
      EXPECT_EQ(gate.at("authorization"), "route_bound_loop");
      EXPECT_EQ(gate.at("approved"), true);
    }
  }
}

TEST_F(ExecutorTest, AuditEventsCarryKeyNamesAndLengthsNeverValues) {
  // The input plants two values that must not leak, a secret under a telling key and ordinary
  // message text. Both are searched for in the whole serialized event, so a leak through any field
  // is caught, not only one through the summary.
  auto out = run(route_of("slack", "message.send"),
                 R"({"text":"héllo","channelSecret":"s3cr3t-value","writeIntent":{"reason":"r",
                     "confirmed":true,"riskAccepted":true,"approval":{"status":"approve",
                     "approvalId":"a1"}}})");
  ASSERT_FALSE(out);
  auto events = operations::read_operations_audit_log();
  // One attempted and one failed event, in that order. The approval status "approve" therefore
  // passes the gate just as "approved" does.
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    const std::string line = json::write(to_json_value(e));
    EXPECT_EQ(line.find("s3cr3t-value"), std::string::npos) << line;
    EXPECT_EQ(line.find("héllo"), std::string::npos) << line;
    EXPECT_EQ(e.action, "connection.capability.execute.write");
    const bj::value& summary = e.payload_json->at("inputSummary");
    // The length counts characters and not bytes: "héllo" is 5 characters but 6 bytes in UTF-8.
    // The key names are listed in sorted order, while the input has "text" first.
    EXPECT_EQ(
        json::write(summary),
        R"({"hasWriteIntent":true,"keys":["channelSecret","text","writeIntent"],"textLength":5})");
  }
  // The summary names the stage, the connector and capability, and the route id. The level rises
  // from warning to error between the two events, and only the failure is checked for the
  // provider's error text in its detail.
  EXPECT_EQ(events[0].summary, "attempted slack/message.send via route-1");
  EXPECT_EQ(events[0].level, operations::OperationsAuditLevel::kWarning);
  EXPECT_EQ(events[1].level, operations::OperationsAuditLevel::kError);
  EXPECT_EQ(events[1].detail, "连接执行暂不支持 slack/message.send");
  EXPECT_TRUE(events[0].id.starts_with("connection-write-attempted-"));
}

TEST_F(ExecutorTest, ReadOnlyModeRefusesWritesButNotReads) {
  // An output stream does not create missing directories, so they are made first. The stream in
  // the next block is a temporary, which closes the file and flushes it before the executor reads
  // the mode.
  std::filesystem::create_directories(data_dir() / "state/operations");
  { std::ofstream(data_dir() / "state/operations/system-mode.json") << R"({"readOnly":true})"; }
  // The intent is confirmed and has its reason, so those gates cannot be what refuses it. It has
  // no approval, yet the read-only text comes back and not the approval one, which shows that the
  // mode is checked earlier.
  auto write = run(route_of("slack", "message.send"),
                   R"({"writeIntent":{"reason":"r","confirmed":true,"riskAccepted":true}})");
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().message.starts_with("当前处于只读模式"));
  // The read gets as far as the dispatcher and fails there for want of a branch. That error is the
  // proof that read-only mode let it through.
  auto read = run(route_of("notion", "document.read"), "{}");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "连接执行暂不支持 notion/document.read");
}

// --- chat.generate -------------------------------------------------------------------

bj::value provider_config(const std::vector<std::pair<std::string, std::string>>& providers,
                          std::string_view primary = "", std::string_view fallbacks = "[]") {
  // Every provider offers the same model m1 and gets a key derived from its name, so "a" has
  // "sk-a". A request seen by the fake server can thus be traced to the provider whose settings
  // were used.
  bj::object list;
  for (const auto& [key, base] : providers) {
    list[key] = bj::object{{"baseUrl", base},
                           {"apiKey", "sk-" + key},
                           {"api", "openai-completions"},
                           {"models", bj::array{bj::object{{"id", "m1"}}}}};
  }
  // The provider list and the default model choice sit in separate sections of the configuration.
  // The primary is written as "provider/model", for example "b/m1", and the fallbacks are passed
  // as JSON text.
  bj::object config{{"models", bj::object{{"providers", std::move(list)}}}};
  config["agents"] = bj::object{
      {"defaults",
       bj::object{{"model", bj::object{{"primary", primary}, {"fallbacks", parse(fallbacks)}}}}}};
  return config;
}

// Ties the route to one provider and its model m1. For "a" the instance is "ai-provider:a" and the
// resource "ai-provider:a:model:m1"; the plain ids are repeated in the metadata.
records::ResolvedConnectionRoute chat_route(std::string provider) {
  auto r = route_of("ai-providers", "chat.generate");
  r.instance.id = "ai-provider:" + provider;
  r.instance.metadata_json = bj::object{{"providerId", provider}};
  records::ResourceHandle model;
  model.id = r.instance.id + ":model:m1";
  model.metadata_json = bj::object{{"providerId", provider}, {"modelId", "m1"}};
  r.resource = model;
  return r;
}

TEST_F(ExecutorTest, ChatGenerateSendsOneBearerRequestAndReturnsTheText) {
  FakeModelServer fake;
  fake.push(FakeModelServer::chat_json("Hello there"));
  // The prompt is padded to show that it is trimmed before sending, and 16384 is the largest
  // output limit accepted: the input-failure test refuses 16385.
  auto out = run(chat_route("a"), R"({"prompt":"  say hi  ","maxTokens":16384})",
                 provider_config({{"a", fake.base_url()}}));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->status, "completed");
  EXPECT_EQ(out->message, "chat.generate completed");
  EXPECT_EQ(out->output_json.at("text"), "Hello there");
  EXPECT_EQ(out->detail_json.at("executor"), "ai-provider.openai-compatible-chat-completions");
  EXPECT_EQ(out->detail_json.at("nuvraCompletionSignal").at("status"), "confirmed");
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-a");
  // The exact body pins the request format: the prompt becomes a single user message, maxTokens is
  // sent as max_tokens, and a temperature of 0.2 is filled in when the input gives none. The keys
  // are in sorted order, so the comparison is stable.
  EXPECT_EQ(
      requests[0].body,
      R"({"max_tokens":16384,"messages":[{"content":"say hi","role":"user"}],"model":"m1","temperature":0.2})");
  // The key never reaches the result.
  EXPECT_EQ(json::write(to_json_value(*out)).find("sk-a"), std::string::npos);
}

TEST_F(ExecutorTest, ChatGenerateFallsOverOnlyOnRetryableFailures) {
  // The rate limit, the server error and a successful reply with only blank text move on to the
  // second provider. A 400 and an unreadable body end the action at once. For the 422 the parse
  // error is what gets reported, so the body is read as JSON before the status becomes an error.
  struct Case {
    std::string name;
    FakeModelReply first;
    bool second_runs;
    std::string error_start;
  } cases[] = {
      {"429", {429, "application/json", {}, {R"({"error":"slow down"})"}}, true, ""},
      {"500", {500, "application/json", {}, {R"({"error":"boom"})"}}, true, ""},
      {"blank text", FakeModelServer::chat_json("  "), true, ""},
      {"400",
       {400, "application/json", {}, {R"({"error":"bad"})"}},
       false,
       R"(chat.generate failed with HTTP 400: {"error":"bad"})"},
      {"not JSON",
       {422, "text/plain", {}, {"oops"}},
       false,
       "chat.generate response parse failed: "},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelServer first;
    FakeModelServer second;
    // The second server always has a good reply waiting. If a failure that should be final were
    // retried there, the run would succeed and the test would notice.
    first.push(c.first);
    second.push(FakeModelServer::chat_json("from b"));
    auto route = chat_route("a");
    // The route names provider a and the configured primary is b/m1, which gives two candidates in
    // that order. The route's own model goes first even though another one is the primary.
    auto out = run(route, R"({"prompt":"x","temperature":"hot"})",
                   provider_config({{"a", first.base_url()}, {"b", second.base_url()}}, "b/m1"));
    EXPECT_EQ(second.requests().size(), c.second_runs ? 1u : 0u);
    if (c.second_runs) {
      ASSERT_TRUE(out) << out.error().message;
      const bj::value& failover = out->output_json.at("llmProviderFailover");
      EXPECT_EQ(failover.at("candidateCount"), 2);
      EXPECT_EQ(failover.at("enabled"), true);
      EXPECT_EQ(failover.at("selectedProvider"), "b");
      // Each listed candidate names its provider, model and API, and nothing of its address.
      EXPECT_EQ(failover.at("candidates"),
                parse(R"([{"providerId":"a","modelId":"m1","api":"openai-completions"},)"
                      R"({"providerId":"b","modelId":"m1","api":"openai-completions"}])"));
      EXPECT_EQ(failover.at("attempts").at(0).at("outcome"), "failed");
      EXPECT_EQ(failover.at("attempts").at(0).at("retryable"), true);
      EXPECT_EQ(failover.at("attempts").at(1).at("outcome"), "completed");
      // A temperature that is not a number is passed on as it was written, here the string "hot".
      // It is neither dropped nor replaced by the default.
      EXPECT_NE(first.requests().at(0).body.find(R"("temperature":"hot")"), std::string::npos);
    } else {
      ASSERT_FALSE(out);
      EXPECT_TRUE(out.error().message.starts_with(c.error_start)) << out.error().message;
    }
  }
}

TEST_F(ExecutorTest, ChatGenerateInputFailuresAreTriedOnEveryCandidate) {
  FakeModelServer fake;
  fake.push(FakeModelServer::chat_json("never"));
  // The two values lie just outside the accepted range on either side. With two candidates
  // configured the caller still gets the plain limit error and not a summary of attempts.
  for (std::string_view input :
       {R"({"prompt":"x","maxTokens":0})", R"({"prompt":"x","maxTokens":16385})"}) {
    auto out = run(chat_route("a"), input,
                   provider_config({{"a", fake.base_url()}, {"b", fake.base_url()}}, "b/m1"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "chat_generate_output_limit_invalid");
  }
  auto none = run(chat_route("a"), R"({"nothing":1})", provider_config({{"a", fake.base_url()}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "chat.generate requires input_json.prompt or input_json.messages");
  // Covers all three runs above. A reply was queued at the start, so a request sent by mistake
  // would have been answered and shown up here.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ExecutorTest, ChatGenerateBoundModeKeepsToTheRoutesModel) {
  FakeModelServer fake;
  fake.push(FakeModelServer::chat_json("bound"));
  const bj::value config =
      provider_config({{"a", fake.base_url()}, {"b", fake.base_url()}}, "b/m1");
  // Turning provider fallback off binds the call to the route's model. Naming b/m1 on a route for
  // a/m1 is refused, although b is a configured provider and even the primary one.
  auto mismatch = run(chat_route("a"),
                      R"({"prompt":"x","allowProviderFallback":false,"model":"b/m1"})", config);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message, "chat_generate_bound_model_mismatch");
  auto bound = run(chat_route("a"),
                   R"({"prompt":"x","allowProviderFallback":false,"model":"a/m1"})", config);
  ASSERT_TRUE(bound) << bound.error().message;
  // Fallback is off, so the configured primary b/m1 is not added and one candidate is left. The
  // same configuration with fallback on gives two.
  EXPECT_EQ(bound->output_json.at("llmProviderFailover").at("candidateCount"), 1);
  // This route has no resource, so there is no model to bind to. With fallback off that is an
  // error of its own, and the configured primary does not step in.
  auto unrouted = route_of("ai-providers", "chat.generate");
  auto required = run(unrouted, R"({"prompt":"x","allowProviderFallback":false})", config);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().message, "chat_generate_bound_model_required");
}

TEST_F(ExecutorTest, ChatGenerateWithoutAnyProviderSaysSo) {
  auto out = run(route_of("ai-providers", "chat.generate"), R"({"prompt":"x"})");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "chat.generate route has no usable LLM provider");
  // Here the provider exists but has lost its key, which gives a different error from having no
  // provider at all. The text names the provider so that the user knows which one to set up.
  auto keyless = provider_config({{"a", "http://127.0.0.1:9/v1"}});
  keyless.at("models").at("providers").at("a").as_object().erase("apiKey");
  auto no_key = run(chat_route("a"), R"({"prompt":"x"})", keyless);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message, "AI provider a API key is not configured");
}

}  // namespace
}  // namespace nuvra::domain::connectors::service

namespace nuvra::domain::connectors::service {
namespace {

// Confirmed and given a reason, but with an approval still pending, so the write stops at the
// approval gate and leaves a single "blocked" event. The reason in the gate, the event's detail
// and the returned error must be the same text.
TEST_F(ExecutorTest, TheBlockedEventCarriesTheRefusedGate) {
  auto out = run(route_of("slack", "message.send"),
                 R"({"writeIntent":{"reason":"r","confirmed":true,"riskAccepted":true,
                     "source":"agent","approval":{"status":"pending","approvalId":"a9"}}})");
  ASSERT_FALSE(out);
  auto events = operations::read_operations_audit_log();
  ASSERT_EQ(events.size(), 1u);
  const bj::value& gate = events[0].payload_json->at("writeIntent").at("approvalGate");
  EXPECT_EQ(gate.at("blocked"), true);
  EXPECT_EQ(gate.at("approved"), false);
  EXPECT_EQ(gate.at("approvalStatus"), "pending");
  EXPECT_EQ(gate.at("approvalId"), "a9");
  EXPECT_EQ(gate.at("bypass"), "none");
  EXPECT_EQ(gate.at("blockedReason").as_string(), out.error().message);
  EXPECT_EQ(events[0].detail, out.error().message);
  const bj::value& policy = events[0].payload_json->at("approvalPolicy");
  EXPECT_EQ(policy.at("smokeBypass"), false);
  // The gate is recorded in two places in the payload, and both copies must be equal so that
  // readers of either see the same decision.
  EXPECT_EQ(policy.at("approvalGate"), gate);
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
