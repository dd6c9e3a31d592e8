// Receipts of provider tool runs: outcome rules, the adapter executor's ticket and
// operation-mode rules, secret refusals, the receipt and event shapes, and one audit line per
// receipt id.
#include "domain/plugins/provider_contract/provider_tool_receipts.h"

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/operations/audit_log.h"
#include "domain/plugins/provider_contract/provider_test_fixture.h"
#include "utils/hash.h"
#include "utils/time.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
namespace ops = domain::operations;
using Receipt = PluginProviderToolReceiptInput;

std::string connection_ref() { return "nuvra-connection-execution:" + digest_of('9'); }

class ProviderReceiptTest : public ProviderFixture {
 public:
  void SetUp() override {
    ProviderFixture::SetUp();
    connection_id_ = bind(connection_input());
    PluginProviderBindingUpsertInput adapter = connection_input();
    adapter.provider_kind = "adapter_executor";
    adapter.tool_schema_digests["render"] = digest_of('e');
    PluginProviderToolPolicyInput pollable = policy(digest_of('e'), "write", "none", "none");
    pollable.operation_mode = "pollable";
    pollable.operation_routing = PluginProviderOperationRoutingRecord{"docs.poll", std::nullopt};
    adapter.tool_policies["render"] = pollable;
    adapter.tool_schema_digests["send"] = digest_of('f');
    adapter.tool_policies["send"] = policy(digest_of('f'), "write", "required", "none");
    adapter_id_ = bind(adapter);
    change_plugin([](bj::object& r) { r["lifecycleState"] = "registered-enabled"; });
  }
  std::string bind(const PluginProviderBindingUpsertInput& in) {
    auto r = upsert_plugin_provider_binding(in);
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return "";
    return std::string(r->at("providerBindings").as_array().back().at("bindingId").as_string());
  }
  PluginProviderToolPreflightInput call(const std::string& binding, std::string tool = "search",
                                        char schema = 'd') const {
    PluginProviderToolPreflightInput p;
    p.request_id = "req-1";
    p.run_id = "run-1";
    p.plugin_id = kPlugin;
    p.plugin_version = "1.0.0";
    p.package_digest = digest_of('b');
    p.capability_id = "docs.search";
    p.binding_id = binding;
    p.catalog_digest = digest_of('c');
    p.tool_id = std::move(tool);
    p.tool_schema_digest = digest_of(schema);
    p.resource_grant_id = "grant-1";
    return p;
  }
  static PluginProviderToolExecutionTicket ticket(const PluginProviderToolPreflightInput& p) {
    auto t = preflight_provider_tool(p);
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : PluginProviderToolExecutionTicket{};
  }
  static Receipt outcome(PluginProviderToolExecutionTicket t, std::string status = "succeeded",
                         std::string effect = "executed") {
    Receipt r;
    r.ticket = std::move(t);
    r.status = std::move(status);
    r.effect_state = std::move(effect);
    r.output_summary = "Searched the docs.";
    return r;
  }
  Receipt connection_outcome(std::string status = "succeeded",
                             std::string effect = "executed") const {
    return outcome(ticket(call(connection_id_)), std::move(status), std::move(effect));
  }
  Receipt adapter_outcome() const {
    Receipt r = outcome(ticket(call(adapter_id_)));
    r.output_ref = connection_ref();
    return r;
  }
  Receipt pollable_outcome() const {
    Receipt r = outcome(ticket(call(adapter_id_, "render", 'e')));
    r.output_ref = "nuvra-artifact://art-1";
    r.artifact_candidates = {{"art-1", "document", "Rendered page", "nuvra-artifact://art-1"}};
    return r;
  }
  static std::string error_of(const Receipt& r) {
    auto result = record_provider_tool_receipt(r);
    return result ? "recorded" : result.error().text();
  }
  static std::vector<ops::OperationsAuditEvent> receipt_lines() {
    std::vector<ops::OperationsAuditEvent> lines;
    for (ops::OperationsAuditEvent& e : ops::read_operations_audit_log()) {
      if (e.action == "plugin.provider_tool.receipt") lines.push_back(std::move(e));
    }
    return lines;
  }

  std::string connection_id_, adapter_id_;
  ManualClock clock_{Timestamp(std::chrono::seconds(1767225600))};  // 2026-01-01T00:00:00Z
  ScopedClockForTesting scoped_{clock_};
};

TEST_F(ProviderReceiptTest, OutcomesOutsideTheTablesAndLimitsAreRefused) {
  struct Case {
    std::string name;
    std::function<void(Receipt&)> change;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"succeeded executed", [](Receipt&) {}, "recorded"},
      {"succeeded published", [](Receipt& r) { r.effect_state = "published"; }, "recorded"},
      {"failed unknown",
       [](Receipt& r) {
         r.status = "failed";
         r.effect_state = "unknown";
       },
       "recorded"},
      {"needs_connection blocked",
       [](Receipt& r) {
         r.status = "needs_connection";
         r.effect_state = "blocked";
       },
       "recorded"},
      {"succeeded cancelled", [](Receipt& r) { r.effect_state = "cancelled"; },
       "provider_receipt_invalid"},
      {"failed executed", [](Receipt& r) { r.status = "failed"; }, "provider_receipt_invalid"},
      {"unknown status", [](Receipt& r) { r.status = "done"; }, "provider_receipt_invalid"},
      {"unknown effect", [](Receipt& r) { r.effect_state = "ran"; }, "provider_receipt_invalid"},
      {"blank summary", [](Receipt& r) { r.output_summary = " \t"; }, "provider_receipt_invalid"},
      {"pending without operation",
       [](Receipt& r) {
         r.status = "pending";
         r.effect_state = "pending";
         r.operation_id = "  ";
       },
       "provider_receipt_invalid"},
      {"21 candidates",
       [](Receipt& r) {
         r.artifact_candidates.assign(21, {"a", "k", "t", std::nullopt});
       },
       "provider_receipt_invalid"},
      {"20 candidates",
       [](Receipt& r) {
         r.artifact_candidates.assign(20, {"a", "k", "t", std::nullopt});
       },
       "recorded"},
      {"21 refs", [](Receipt& r) { r.provenance_refs.assign(21, "ref"); },
       "provider_receipt_invalid"},
      {"marker in summary", [](Receipt& r) { r.output_summary = "used Bearer abc"; },
       "provider_redaction_failed"},
      {"marker in candidate title",
       [](Receipt& r) {
         r.artifact_candidates = {{"a", "k", "token=1", std::nullopt}};
       },
       "provider_redaction_failed"},
      {"marker in ref",
       [](Receipt& r) {
         r.provenance_refs = {"x", "password=hunter2"};
       },
       "provider_redaction_failed"},
  };
  for (const Case& c : cases) {
    Receipt r = connection_outcome();
    c.change(r);
    EXPECT_EQ(error_of(r), c.expected) << c.name;
  }
}

TEST_F(ProviderReceiptTest, AnAdapterTicketMustStillBeTheTicketTheGateIssues) {
  EXPECT_EQ(error_of(adapter_outcome()), "recorded");
  struct Case {
    std::string name;
    std::function<void(PluginProviderToolExecutionTicket&)> change;
  };
  const std::vector<Case> cases{
      {"unlabelled package digest", [](auto& t) { t.package_digest = "b"; }},
      {"short ticket id", [](auto& t) { t.ticket_id.pop_back(); }},
      {"upper-case ticket id", [](auto& t) { t.ticket_id.back() = 'A'; }},
      {"unsafe grant id", [](auto& t) { t.resource_grant_id = "grant 1"; }},
      {"a field the preflight does not rebuild", [](auto& t) { t.provider_id = "other"; }},
      {"another effect", [](auto& t) { t.effect = "read-only"; }},
      {"another request", [](auto& t) { t.request_id = "req-2"; }},
  };
  for (const Case& c : cases) {
    Receipt r = adapter_outcome();
    c.change(r.ticket);
    EXPECT_EQ(error_of(r), "provider_receipt_invalid") << c.name;
  }
  // The same changes on a ticket of another kind are taken as given.
  Receipt other = connection_outcome();
  other.ticket.provider_id = "other";
  EXPECT_EQ(error_of(other), "recorded");

  // Revoked after the ticket was issued: the repeated preflight fails.
  const Receipt issued = adapter_outcome();
  ASSERT_TRUE(revoke_plugin_provider_binding({std::string(kPlugin), adapter_id_}));
  EXPECT_EQ(error_of(issued), "provider_receipt_invalid");
}

TEST_F(ProviderReceiptTest, AnAdapterReceiptAfterItsApprovalExpiredIsRefused) {
  PluginProviderToolPreflightInput send = call(adapter_id_, "send", 'f');
  auto approval = create_provider_tool_approval({send, "perm.send", true});
  ASSERT_TRUE(approval) << approval.error().text();
  send.approval_id = approval->approval_id;
  Receipt r = outcome(ticket(send));
  r.output_ref = connection_ref();
  clock_.set(clock_.now() + std::chrono::seconds(599));
  EXPECT_EQ(error_of(r), "recorded");
  clock_.set(clock_.now() + std::chrono::seconds(1));
  EXPECT_EQ(error_of(r), "provider_receipt_invalid");
}

TEST_F(ProviderReceiptTest, AdapterOutcomesFollowTheirOperationMode) {
  struct Case {
    std::string name;
    bool pollable;
    std::function<void(Receipt&)> change;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"synchronous with execution ref", false, [](Receipt&) {}, "recorded"},
      {"synchronous succeeded without ref", false, [](Receipt& r) { r.output_ref.reset(); },
       "provider_receipt_invalid"},
      {"synchronous failed without ref", false,
       [](Receipt& r) {
         r.output_ref.reset();
         r.status = "failed";
         r.effect_state = "blocked";
       },
       "recorded"},
      {"synchronous ref of another form", false,
       [](Receipt& r) { r.output_ref = "nuvra-connection-execution:abc"; },
       "provider_receipt_invalid"},
      {"synchronous with a candidate", false,
       [](Receipt& r) {
         r.artifact_candidates = {{"art-1", "doc", "Page", "nuvra-artifact://art-1"}};
       },
       "provider_receipt_invalid"},
      {"request names a secret", false, [](Receipt& r) { r.output_summary = "api_key rotated"; },
       "provider_redaction_failed"},
      {"pollable with its candidate", true, [](Receipt&) {}, "recorded"},
      {"pollable candidate without ref", true,
       [](Receipt& r) { r.artifact_candidates[0].output_ref.reset(); }, "provider_receipt_invalid"},
      {"pollable ref naming no candidate", true,
       [](Receipt& r) { r.output_ref = "nuvra-artifact://art-2"; }, "provider_receipt_invalid"},
      {"pollable candidate ref of another id", true,
       [](Receipt& r) {
         r.artifact_candidates[0].output_ref = "nuvra-artifact://art-2";
         r.output_ref = "nuvra-artifact://art-2";
       },
       "provider_receipt_invalid"},
      {"pollable unsafe artifact id", true,
       [](Receipt& r) {
         r.artifact_candidates = {{"a..b", "doc", "Page", "nuvra-artifact://a..b"}};
         r.output_ref = "nuvra-artifact://a..b";
       },
       "provider_receipt_invalid"},
      {"pollable title with slash", true,
       [](Receipt& r) { r.artifact_candidates[0].title = "a/b"; }, "provider_receipt_invalid"},
      {"pollable title with trailing space", true,
       [](Receipt& r) { r.artifact_candidates[0].title = "Page "; }, "provider_receipt_invalid"},
      {"pollable succeeded without ref", true,
       [](Receipt& r) {
         r.artifact_candidates.clear();
         r.output_ref.reset();
       },
       "provider_receipt_invalid"},
      {"pollable pending with operation", true,
       [](Receipt& r) {
         r.artifact_candidates.clear();
         r.output_ref.reset();
         r.status = "pending";
         r.effect_state = "pending";
         r.operation_id = "op-1";
       },
       "recorded"},
      {"pollable candidates on a failure", true,
       [](Receipt& r) {
         r.status = "failed";
         r.effect_state = "unknown";
       },
       "provider_receipt_invalid"},
  };
  for (const Case& c : cases) {
    Receipt r = c.pollable ? pollable_outcome() : adapter_outcome();
    c.change(r);
    EXPECT_EQ(error_of(r), c.expected) << c.name;
  }
}

TEST_F(ProviderReceiptTest, TheReceiptEventsAndAuditLineOfAPollableRun) {
  const Receipt input = pollable_outcome();
  auto result = record_provider_tool_receipt(input);
  ASSERT_TRUE(result) << result.error().text();
  const PluginProviderToolExecutionTicket& t = input.ticket;
  const std::string receipt_id =
      "provider-receipt-" +
      sha256_hex_of_bytes(t.ticket_id + "\nsucceeded\nexecuted\n\nnuvra-artifact://art-1\n");
  const bj::array refs{"plugin-package:" + digest_of('b'),
                       "plugin-binding:" + adapter_id_,
                       "connection-grant:grant-1",
                       "foreign-host-catalog:" + digest_of('c'),
                       "foreign-host-tool-schema:" + digest_of('e'),
                       "nuvra-artifact://art-1"};
  const bj::object receipt{{"schemaVersion", 1},
                           {"receiptId", receipt_id},
                           {"ticketId", t.ticket_id},
                           {"requestId", "req-1"},
                           {"runId", "run-1"},
                           {"pluginId", "acme.tools"},
                           {"pluginVersion", "1.0.0"},
                           {"manifestDigest", digest_of('a')},
                           {"packageDigest", digest_of('b')},
                           {"capabilityId", "docs.search"},
                           {"bindingId", adapter_id_},
                           {"providerKind", "adapter_executor"},
                           {"providerId", "docs-provider"},
                           {"resourceGrantId", "grant-1"},
                           {"connectionGrantResourceId", "res-docs"},
                           {"connectionGrantCapabilityId", "docs.search"},
                           {"connectionGrantScopeKind", "project"},
                           {"connectionGrantScopeId", "p1"},
                           {"approvalId", nullptr},
                           {"catalogDigest", digest_of('c')},
                           {"toolId", "render"},
                           {"toolSchemaDigest", digest_of('e')},
                           {"status", "succeeded"},
                           {"effectState", "executed"},
                           {"operationId", nullptr},
                           {"outputSummary", "Searched the docs."},
                           {"outputRef", "nuvra-artifact://art-1"},
                           {"artifactIds", bj::array{"art-1"}},
                           {"provenanceRefs", refs},
                           {"errorCode", nullptr},
                           {"retryable", false}};
  bj::object completed_result;
  for (const auto& m : receipt) {
    if (m.key() != "schemaVersion" && m.key() != "outputSummary") {
      completed_result.emplace(m.key(), m.value());
    }
  }
  const bj::object provenance{{"source", "foreign_plugin_provider"},
                              {"pluginId", "acme.tools"},
                              {"pluginVersion", "1.0.0"},
                              {"packageDigest", digest_of('b')},
                              {"capabilityId", "docs.search"},
                              {"bindingId", adapter_id_},
                              {"providerKind", "adapter_executor"},
                              {"providerId", "docs-provider"},
                              {"resourceGrantId", "grant-1"},
                              {"catalogDigest", digest_of('c')},
                              {"toolId", "render"},
                              {"toolSchemaDigest", digest_of('e')},
                              {"requestId", "req-1"},
                              {"receiptId", receipt_id},
                              {"provenanceRefs", refs}};
  const bj::object expected{
      {"schemaVersion", 1},
      {"receipt", receipt},
      {"canonicalEvents",
       bj::array{bj::object{{"type", "tool.started"},
                            {"toolCallId", "req-1"},
                            {"name", "plugin.provider.adapter_executor.render"},
                            {"title", "render"},
                            {"summary", "Provider tool execution passed Nuvra preflight."},
                            {"scope", "plugin_provider"}},
                 bj::object{{"type", "tool.completed"},
                            {"toolCallId", "req-1"},
                            {"name", "plugin.provider.adapter_executor.render"},
                            {"result", completed_result},
                            {"summary", "Searched the docs."},
                            {"isError", false}},
                 bj::object{{"type", "artifact.created"},
                            {"artifact", bj::object{{"artifactId", "art-1"},
                                                    {"kind", "document"},
                                                    {"title", "Rendered page"},
                                                    {"outputRef", "nuvra-artifact://art-1"},
                                                    {"receiptId", receipt_id},
                                                    {"requestId", "req-1"},
                                                    {"provenanceRefs", refs},
                                                    {"provenance", provenance}}}}}},
      {"redaction", bj::object{{"secretsIncluded", false}, {"credentialValuesIncluded", false}}}};
  EXPECT_EQ(to_json_text(*result), bj::serialize(expected));

  const auto lines = receipt_lines();
  ASSERT_EQ(lines.size(), 1u);
  const ops::OperationsAuditEvent& line = lines[0];
  EXPECT_EQ(line.id, "audit-" + receipt_id);
  EXPECT_EQ(line.level, ops::OperationsAuditLevel::kInfo);
  EXPECT_EQ(line.source, ops::OperationsAuditSource::kOperations);
  EXPECT_EQ(line.summary, "Searched the docs.");
  EXPECT_EQ(line.detail, "acme.tools / render / req-1");
  EXPECT_EQ(line.related_resource_id, "acme.tools");
  EXPECT_EQ(line.occurred_at, "2026-01-01T00:00:00+00:00");
  bj::object payload = receipt;
  payload["redaction"] =
      bj::object{{"credentialValuesIncluded", false}, {"secretsIncluded", false}};
  EXPECT_EQ(line.payload_json, bj::value(payload));

  // The same outcome again: an equal result and no second line.
  auto again = record_provider_tool_receipt(input);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(to_json_text(*again), to_json_text(*result));
  EXPECT_EQ(receipt_lines().size(), 1u);
}

TEST_F(ProviderReceiptTest, PendingAndFailedRunsHaveTheirEvents) {
  Receipt pending = connection_outcome("pending", "pending");
  pending.operation_id = "op-7";
  pending.provenance_refs = {"mine:1", "mine:2"};
  auto p = record_provider_tool_receipt(pending);
  ASSERT_TRUE(p) << p.error().text();
  // Another kind keeps the refs it was given.
  EXPECT_EQ(p->receipt.provenance_refs, (std::vector<std::string>{"mine:1", "mine:2"}));
  ASSERT_EQ(p->canonical_events.size(), 2u);
  EXPECT_EQ(bj::serialize(p->canonical_events[1]),
            R"({"type":"tool.output.delta","toolCallId":"req-1",)"
            R"("text":"Provider operation op-7 is pending.","stream":"progress"})");

  Receipt failed = connection_outcome("failed", "blocked");
  failed.artifact_candidates = {{"a", "k", "t", std::nullopt}};
  auto f = record_provider_tool_receipt(failed);
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_EQ(f->canonical_events.size(), 3u);
  const bj::value& completed = f->canonical_events[1];
  EXPECT_EQ(completed.at("type"), "tool.completed");
  EXPECT_EQ(completed.at("isError"), true);
  EXPECT_EQ(completed.at("errorMessage"), "provider_operation_failed");
  EXPECT_EQ(f->canonical_events[2].at("artifact").at("outputRef"), nullptr);
  failed.error_code = "quota_exceeded";
  auto coded = record_provider_tool_receipt(failed);
  ASSERT_TRUE(coded) << coded.error().text();
  EXPECT_EQ(coded->canonical_events[1].at("errorMessage"), "quota_exceeded");
  EXPECT_NE(coded->receipt.receipt_id, f->receipt.receipt_id);

  const auto lines = receipt_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, ops::OperationsAuditLevel::kInfo);
  EXPECT_EQ(lines[1].level, ops::OperationsAuditLevel::kError);
}

TEST(ProviderToolProvenance, TheApprovalIdIsWrittenOnlyWhenThereIsOne) {
  ProviderToolReceipt r;
  r.plugin_id = "acme.tools";
  r.plugin_version = "1.0.0";
  r.package_digest = "sha256:b";
  r.capability_id = "docs.search";
  r.binding_id = "bind-1";
  r.provider_kind = "connection";
  r.provider_id = "docs";
  r.resource_grant_id = "grant-1";
  r.catalog_digest = "sha256:c";
  r.tool_id = "search";
  r.tool_schema_digest = "sha256:d";
  r.request_id = "req-1";
  r.receipt_id = "rcpt-1";
  r.provenance_refs = {"capability-run:run-1"};
  const std::string head =
      R"({"source":"foreign_plugin_provider","pluginId":"acme.tools","pluginVersion":"1.0.0",)"
      R"("packageDigest":"sha256:b","capabilityId":"docs.search","bindingId":"bind-1",)"
      R"("providerKind":"connection","providerId":"docs","resourceGrantId":"grant-1",)";
  const std::string tail =
      R"("catalogDigest":"sha256:c","toolId":"search","toolSchemaDigest":"sha256:d",)"
      R"("requestId":"req-1","receiptId":"rcpt-1","provenanceRefs":["capability-run:run-1"]})";
  struct Case {
    std::optional<std::string> approval;
    std::string written;
  };
  const std::vector<Case> cases = {
      {std::nullopt, head + tail},
      {"appr-9", head + R"("approvalId":"appr-9",)" + tail},
      {"", head + R"("approvalId":"",)" + tail},
  };
  for (const Case& c : cases) {
    r.approval_id = c.approval;
    EXPECT_EQ(bj::serialize(foreign_plugin_provider_provenance("foreign_plugin_provider", r)),
              c.written);
  }
}

TEST_F(ProviderReceiptTest, TheSummaryKeepsItsFirstFiveHundredCharacters) {
  Receipt r = connection_outcome();
  std::string summary;
  for (int i = 0; i < 600; ++i) summary += "é";  // two bytes each
  r.output_summary = summary;
  auto result = record_provider_tool_receipt(r);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->receipt.output_summary, summary.substr(0, 1000));
  EXPECT_EQ(result->canonical_events[1].at("summary"), bj::value(summary.substr(0, 1000)));
}

}  // namespace
}  // namespace nuvra::domain::plugins
