// Completion evidence and the two completion decisions.
#include "domain/workflow_capabilities/completion_contracts.h"

#include <gtest/gtest.h>

#include "domain/workflow_capabilities/capability_test_fixture.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

using testing::js;

boost::json::value result_with(const char* state, const char* verification,
                               const char* extra_target = "") {
  return js(std::string(R"({"actionRunner":{"invocationId":" inv-1 ","nodeId":"n1"},
    "usageEvent":{"id":42},
    "nuvraCompletionEvidence":{"schemaVersion":1,"actionId":"table.write","routeKind":"api",
      "routeRef":"route-1","invocationRef":"connector_action_invocation:inv-1",
      "target":{"connectorId":"google","instanceId":"i1")") +
            extra_target + R"(},"completionState":")" + state +
            R"(","verification":{"method":"provider_receipt","status":")" + verification +
            R"(","evidenceRefs":[]},"remoteRefs":["r1"],"summary":"wrote 1 row"}})");
}

TEST(CompletionContractsTest, WriteStatus) {
  EXPECT_TRUE(is_write_status_complete(" Completed ", "table.write", true));
  EXPECT_FALSE(is_write_status_complete("done", "table.write", true));
  EXPECT_FALSE(is_write_status_complete("ok", "table.write", false));
  EXPECT_TRUE(is_write_status_complete("ready", "web.search", false));
  EXPECT_FALSE(is_write_status_complete("ready", "web.search", true));
  EXPECT_FALSE(is_write_status_complete("ready", "web.read", false));
}

TEST(CompletionContractsTest, DecisionsForEachState) {
  struct Case {
    const char* state;
    const char* verification;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"confirmed", "confirmed", std::nullopt},
      {"accepted_pending", "pending", "action_completion_pending"},
      {"failed", "mismatch", "action_completion_mismatch"},
      {"failed", "unverifiable", "action_completion_uncertain"},
      {"blocked", "unverifiable", "action_completion_uncertain"},
      {"uncertain", "pending", "action_completion_uncertain"},
      // Disagreeing state and verification: invalid evidence, so missing for a write.
      {"confirmed", "pending", "action_completion_contract_missing"},
  };
  for (const auto& c : cases) {
    auto r = check_action_completion(result_with(c.state, c.verification), true);
    if (!c.code) {
      ASSERT_TRUE(r) << c.state;
      EXPECT_TRUE(r->has_value());
    } else {
      ASSERT_FALSE(r) << c.state << "/" << c.verification;
      EXPECT_EQ(r.error().code, *c.code) << c.state << "/" << c.verification;
    }
  }
  auto read = check_action_completion(js(R"({"status":"sent"})"), false);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
}

TEST(CompletionContractsTest, EvidenceReferencesAreLabelsAndItsTextsHoldNoSecrets) {
  auto valid = completion_evidence_of_result(result_with("confirmed", "confirmed"));
  ASSERT_TRUE(valid);
  const ActionCompletionEvidence base = *valid;
  struct Case {
    const char* what;
    void (*edit)(ActionCompletionEvidence&);
    bool valid;
  } cases[] = {
      {"as written", [](ActionCompletionEvidence&) {}, true},
      {"route of 512 bytes", [](ActionCompletionEvidence& e) { e.route_ref.assign(512, 'r'); },
       true},
      {"route of 513 bytes", [](ActionCompletionEvidence& e) { e.route_ref.assign(513, 'r'); },
       false},
      {"empty route", [](ActionCompletionEvidence& e) { e.route_ref.clear(); }, false},
      {"slash", [](ActionCompletionEvidence& e) { e.remote_refs = {"rows/1"}; }, false},
      {"blank inside", [](ActionCompletionEvidence& e) { e.action_id = "table write"; }, false},
      {"token marker", [](ActionCompletionEvidence& e) { e.grant_id = "Token:abc"; }, false},
      {"url reference",
       [](ActionCompletionEvidence& e) { e.evidence_refs = {"https://x.example"}; }, false},
      {"bearer in the summary",
       [](ActionCompletionEvidence& e) { e.summary = "sent with BEARER abc"; }, false},
      {"address in checkedAt", [](ActionCompletionEvidence& e) { e.checked_at = "http://clock"; },
       false},
      {"checkedAt of 65 bytes",
       [](ActionCompletionEvidence& e) { e.checked_at = std::string(65, '1'); }, false},
      {"no checkedAt", [](ActionCompletionEvidence& e) { e.checked_at.reset(); }, true},
      {"summary of 1,025 bytes", [](ActionCompletionEvidence& e) { e.summary.assign(1025, 's'); },
       false},
  };
  for (const Case& c : cases) {
    ActionCompletionEvidence e = base;
    c.edit(e);
    EXPECT_EQ(is_valid_completion_evidence(e), c.valid) << c.what;
  }
}

// The evidence reads only in the record's own form: every key it names, no other key, and each
// value of its type; anything else is no evidence at all.
TEST(CompletionContractsTest, EvidenceReadsOnlyInItsRecordForm) {
  struct Case {
    const char* what;
    const char* from;
    const char* to;
    bool reads;
  } cases[] = {
      {"as written", "", "", true},
      {"a null grant", R"("instanceId":"i1")", R"("instanceId":"i1","grantId":null)", true},
      {"an unknown key", R"("summary":)", R"("note":"x","summary":)", false},
      {"an unknown target key", R"("instanceId":"i1")", R"("instanceId":"i1","region":"eu")",
       false},
      {"an unknown verification key", R"("evidenceRefs":[])", R"("evidenceRefs":[],"by":"me")",
       false},
      {"no remote references", R"("remoteRefs":["r1"],)", "", false},
      {"null remote references", R"("remoteRefs":["r1"])", R"("remoteRefs":null)", false},
      {"no evidence references", R"(,"evidenceRefs":[])", "", false},
      {"a numeric connector", R"("connectorId":"google")", R"("connectorId":7)", false},
      {"a numeric checkedAt", R"("evidenceRefs":[])", R"("evidenceRefs":[],"checkedAt":5)", false},
  };
  const std::string base =
      boost::json::serialize(result_with("confirmed", "confirmed").at("nuvraCompletionEvidence"));
  for (const Case& c : cases) {
    std::string text = base;
    if (*c.from != '\0') {
      const std::size_t at = text.find(c.from);
      ASSERT_NE(at, std::string::npos) << c.what << ": " << text;
      text.replace(at, std::string_view(c.from).size(), c.to);
    }
    boost::json::object result{{"nuvraCompletionEvidence", js(text)}};
    EXPECT_EQ(completion_evidence_of_result(result).has_value(), c.reads) << c.what << ": " << text;
  }
}

TEST(CompletionContractsTest, EffectSummaryMatchesTheOutcome) {
  ConnectionActionOutcome outcome{"table.write", "google",
                                  "i1",          std::nullopt,
                                  std::nullopt,  result_with("confirmed", "confirmed")};
  auto summary = external_effect_summary(outcome);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->at("invocationId"), "inv-1");
  EXPECT_EQ(summary->at("usageEventId"), 42);
  // A grant on the evidence that the outcome does not have.
  outcome.result = result_with("confirmed", "confirmed", R"(,"grantId":"g1")");
  EXPECT_FALSE(external_effect_summary(outcome));
  outcome.grant_id = "g1";
  EXPECT_TRUE(external_effect_summary(outcome));
  outcome.action_id = "table.read";
  EXPECT_FALSE(external_effect_summary(outcome));
}

TEST(CompletionContractsTest, EffectfulCapabilities) {
  for (const char* id : {"table.write", ".write", "message.send", "browser.click",
                         "audio.transcribe", "web.download_from_site", "calendar.event.create"})
    EXPECT_TRUE(is_effectful_capability(id)) << id;
  for (const char* id :
       {"write", "table.write ", "Message.send", "message.read", "http.request", "table.writer"})
    EXPECT_FALSE(is_effectful_capability(id)) << id;
}

// An HTTP node whose confirmed receipts name the "crm.receipt" schema.
workflow::WorkflowNode http_write_node() {
  auto node = testing::capability_node("post", "http.request");
  node.policy.requires_approval = true;
  node.metadata = js(R"({"httpEffectReceiptSchema":"crm.receipt","externalEffect":true})");
  return node;
}

std::string http_output(const char* method, int status, const char* body) {
  std::string out = std::string(R"({"request":{"method":")") + method +
                    R"("},"response":{"statusCode":)" + std::to_string(status);
  if (body != nullptr) out += std::string(R"(,"json":)") + body;
  return out + "}}";
}

TEST(CompletionContractsTest, HttpWriteEvidence) {
  constexpr const char* kReceipt = R"({"schema":"crm.receipt","status":"confirmed",
                                       "externalRef":"crm:42"})";
  struct Case {
    std::string output;
    std::optional<std::string> ref;
  };
  const Case cases[] = {
      {http_output("POST", 201, kReceipt), "crm:42"},
      {http_output("DELETE", 299, kReceipt), "crm:42"},
      {http_output("PUT", 300, kReceipt), std::nullopt},
      {http_output("GET", 200, kReceipt), std::nullopt},
      {http_output("POST", 200, nullptr), std::nullopt},
      {http_output("PATCH", 200, R"({"schema":"crm.receipt","status":"pending",
                                     "externalRef":"crm:42"})"),
       std::nullopt},
      {http_output("POST", 200, R"({"schema":"other","status":"confirmed",
                                    "externalRef":"crm:42"})"),
       std::nullopt},
      {R"({"response":{"statusCode":200,"json":{}}})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(step_completion_evidence(http_write_node(), js(c.output)), c.ref) << c.output;
}

// A connection write node "send" for "table.write" through connector "google", instance "i1".
workflow::WorkflowNode connection_write_node(const std::string& extra_projection = "") {
  auto node = testing::capability_node("send", "table.write");
  node.metadata = js(
      R"({"connectionWorkflowProjection":{"sourceKind":"app_connection","writeOperation":true,
      "sourceCapabilityId":"table.write","connectorId":" google ","instanceId":"i1")" +
      extra_projection + "}}");
  return node;
}

std::string connection_output(const std::string& invocation, const std::string& evidence_ref,
                              const std::string& extra_target = "",
                              const std::string& remote = R"(["r1"])",
                              const std::string& state = "confirmed") {
  return R"({"connectionActionReceipt":{"source":"connection_action_runner","status":"succeeded",
    "actionId":"table.write","nodeId":"send","invocationId":")" +
         invocation + R"(","completionEvidence":{"schemaVersion":1,"actionId":"table.write",
    "routeKind":"api","routeRef":"route-1","invocationRef":")" +
         evidence_ref + R"(","target":{"connectorId":"google","instanceId":"i1")" + extra_target +
         R"(},"completionState":")" + state +
         R"(","verification":{"method":"provider_receipt","status":")" + state +
         R"(","evidenceRefs":[]},"remoteRefs":)" + remote + R"(,"summary":"wrote 1 row"}}})";
}

TEST(CompletionContractsTest, ConnectionActionEvidence) {
  const std::string inv = "connector_action_invocation:inv-1";
  struct Case {
    const char* name;
    workflow::WorkflowNode node;
    std::string output;
    std::optional<std::string> ref;
  };
  const Case cases[] = {
      {"first remote ref", connection_write_node(), connection_output("inv-1", inv), "r1"},
      {"no remote refs", connection_write_node(), connection_output(" inv-1 ", inv, "", "[]"), inv},
      {"untrimmed id in the evidence", connection_write_node(),
       connection_output(" inv-1 ", "connector_action_invocation: inv-1 "), std::nullopt},
      {"grant only on the evidence", connection_write_node(),
       connection_output("inv-1", inv, R"(,"grantId":"g1")"), std::nullopt},
      // Evidence references are labels without blanks; the node's own ids are compared trimmed.
      {"grant on both", connection_write_node(R"(,"grantId":" g1")"),
       connection_output("inv-1", inv, R"(,"grantId":"g1")"), "r1"},
      {"grant with a blank on the evidence", connection_write_node(R"(,"grantId":"g1")"),
       connection_output("inv-1", inv, R"(,"grantId":" g1")"), std::nullopt},
      {"blank resource on the projection", connection_write_node(R"(,"resourceId":" ")"),
       connection_output("inv-1", inv), "r1"},
      {"not confirmed", connection_write_node(),
       connection_output("inv-1", inv, "", R"(["r1"])", "pending"), std::nullopt},
      {"blank invocation", connection_write_node(), connection_output("  ", inv), std::nullopt},
      {"read, no descriptor",
       [] {
         auto n = connection_write_node();
         n.metadata.as_object()["connectionWorkflowProjection"].as_object()["writeOperation"] =
             false;
         return n;
       }(),
       connection_output("inv-1", inv), std::nullopt},
      {"another node",
       [] {
         auto n = connection_write_node();
         n.id = "other";
         return n;
       }(),
       connection_output("inv-1", inv), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(step_completion_evidence(c.node, js(c.output)), c.ref) << c.name;
}

TEST(CompletionContractsTest, ChannelAuditEvidence) {
  auto node = testing::capability_node("notify", "message.send");
  node.metadata = js(R"({"connectionWorkflowProjection":{"sourceKind":"channel_operation"}})");
  struct Case {
    const char* audit;
    std::optional<std::string> ref;
  };
  const Case cases[] = {
      {R"({"source":"channel.message.send","status":"sent","externalRef":"msg-1"})", "msg-1"},
      {R"({"source":"channel.message.send","status":"queued","externalRef":"msg-1"})",
       std::nullopt},
      {R"({"source":"channel.message.send","status":"sent","externalRef":" "})", std::nullopt},
      {R"({"source":"app_connections","externalRef":"ext-1","completed":"c-1"})", "ext-1"},
      {R"({"source":"app_connections","externalRef":"  ","completed":"c-1"})", "c-1"},
      {R"({"source":"elsewhere","externalRef":"ext-1"})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(step_completion_evidence(node, js(std::string(R"({"auditRef":)") + c.audit + "}")),
              c.ref)
        << c.audit;
  }
  // A channel operation's proof is its audit reference only, even beside a connection receipt.
  EXPECT_EQ(step_completion_evidence(
                node, js(connection_output("inv-1", "connector_action_invocation:inv-1"))),
            std::nullopt);
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
