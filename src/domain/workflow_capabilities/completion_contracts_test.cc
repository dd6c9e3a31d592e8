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

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
