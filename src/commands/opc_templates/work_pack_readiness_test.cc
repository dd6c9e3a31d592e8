/*
 * Pins down how readiness evaluation turns readiness documents, draft nodes, connection
 * projections and the personal brief check into blockers and one status. Most tests are tables: a
 * row holds the input and the exact result, and the row's name is streamed into each expectation
 * so that a failure says which case broke. The helpers build the smallest instance, draft or node
 * that works, so that a blocker in a result can be traced to the one input a row varies. Tests
 * without a fixture call the evaluation with plain values, while the personal pack test runs in an
 * environment with the app migrations registered and swaps a process-wide check. The last test
 * covers the node helpers directly.
 */
#include "commands/opc_templates/work_pack_readiness.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/opc_templates/work_pack_node_checks.h"
#include "storage/sqlite.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace wf = domain::workflow;
namespace company = domain::company;

// A parse failure is recorded without ending the test, and the empty draft returned keeps the
// caller running; the error text is only read on failure, since the streamed part of the macro is
// skipped otherwise.
wf::WorkflowDefinitionDraft draft_of(std::string_view text) {
  auto draft = from_json_text<wf::WorkflowDefinitionDraft>(text);
  EXPECT_TRUE(draft) << draft.error().text();
  return draft ? *draft : wf::WorkflowDefinitionDraft{};
}

wf::WorkflowNode node_of(std::string_view text) {
  auto node = from_json_text<wf::WorkflowNode>(text);
  EXPECT_TRUE(node) << node.error().text();
  return node ? *node : wf::WorkflowNode{};
}

// The default pack id is an ordinary one, so the personal brief rule stays out of the way, and
// neither the pack nor the empty runtime snapshot reports a gap. Tests that need gaps on the
// instance itself overwrite these two values.
company::WorkPackInstance instance_of(std::string_view work_pack_id = "pack.x") {
  company::WorkPackInstance w;
  w.id = "wpi-1";
  w.work_pack_id = std::string(work_pack_id);
  w.work_pack = bj::object{{"id", work_pack_id}};
  w.runtime_snapshot = bj::object{};
  return w;
}

// "code|message|resolution" of every blocker, in order.
std::vector<std::string> lines(const WorkPackReadinessReport& report) {
  // Joining code, message and resolution lets one vector comparison check the wording, the number
  // of blockers and their order together.
  std::vector<std::string> out;
  for (const auto& b : report.blockers) out.push_back(b.code + "|" + b.message + "|" + b.resolution);
  return out;
}
std::vector<std::string> codes(const WorkPackReadinessReport& report) {
  std::vector<std::string> out;
  for (const auto& b : report.blockers) out.push_back(b.code);
  return out;
}

// The document goes in as the extra readiness and there is no draft. A missing draft is not the
// same as a draft without nodes: the first adds no blocker here, the second yields
// unsupported_workflow in the node test.
WorkPackReadinessReport of_document(std::string_view document) {
  return evaluate_work_pack_readiness(instance_of(), std::nullopt, bj::parse(document),
                                      std::nullopt, std::nullopt);
}

TEST(WorkPackReadinessTest, DocumentsYieldTheirBlockers) {
  const std::string grant = "Grant the required App Connection resource to the selected role or project.";
  const std::string replace = "Replace unsupported nodes or import a template with an executable subset.";
  struct Case {
    const char* name;
    std::string document;
    std::vector<std::string> lines;
    std::string status;
  };
  // Some rows depend on several rules at once. "  Provider_GAP " is trimmed and lower-cased before
  // it matches, but a listed code keeps its case: UNSUPPORTED_NODE stays as written, so the same
  // text found again as unsupported_node counts as a different code and gives a second blocker.
  // The flag row lists "unsupported" first in the document and last in the result, so the order is
  // the checker's and not the document's. A false canRunExecutableSubset blocks with a count of 2
  // but not with 0. In the last row the error "x" does not stop unresolved_review from making the
  // status waiting_approval.
  const std::vector<Case> cases = {
      {"nothing", R"({"note":"all fine"})", {}, "ready"},
      {"first of two listed blockers wins",
       R"({"blockers":[{"code":"missing_connection"},{"code":"missing_connection","message":"m"}]})",
       {"missing_connection|Work Pack readiness blocker|" + grant}, "blocked"},
      {"reported text trimmed and lower-cased", R"({"deep":[{"x":"  Provider_GAP "}]})",
       {"provider_gap|Work Pack readiness reported provider_gap|Connect the required provider "
        "before assigning or running this Work Pack."},
       "blocked"},
      {"hyphenated text is no report", R"({"x":"provider-gap"})", {}, "ready"},
      {"empty gaps and no count", R"({"providerGaps":[],"canRunExecutableSubset":false,"unsupportedCount":0})",
       {}, "ready"},
      {"a count without a subset",
       R"({"providerGaps":[],"canRunExecutableSubset":false,"unsupportedCount":2})",
       {"unsupported_subset|Work Pack has no executable subset for the selected runtime|" + replace},
       "blocked"},
      {"a runnable subset never blocks", R"({"canRunExecutableSubset":true,"unsupportedCount":2})",
       {}, "ready"},
      {"flag keys in their order", R"({"unsupported":true,"providerGap":" x ","missingConnections":[1]})",
       {"providerGap|Work Pack has unresolved providerGap|Resolve this blocker and retry readiness check.",
        "missingConnections|Work Pack has unresolved missingConnections|Resolve this blocker and retry "
        "readiness check.",
        "unsupported|Work Pack has unresolved unsupported|Resolve this blocker and retry readiness check."},
       "blocked"},
      {"capital code kept, then its own text reported",
       R"({"blockers":[{"code":"UNSUPPORTED_NODE","resolution":"r"}]})",
       {"UNSUPPORTED_NODE|Work Pack readiness blocker|r",
        "unsupported_node|Work Pack readiness reported unsupported_node|" + replace},
       "blocked"},
      {"review waits for approval whatever else",
       R"({"blockers":[{"code":"x"},{"code":"unresolved_review","label":"L","severity":"warning"}]})",
       {"x|Work Pack readiness blocker|Resolve this blocker and retry readiness check.",
        "unresolved_review|L|Resolve the pending review or approval before running."},
       "waiting_approval"},
  };
  for (const Case& c : cases) {
    WorkPackReadinessReport report = of_document(c.document);
    EXPECT_EQ(lines(report), c.lines) << c.name;
    EXPECT_EQ(report.status, c.status) << c.name;
  }
  // Optional fields of a listed blocker are read leniently: the numeric providerId 7 becomes none
  // instead of failing the evaluation, and the neighbouring nodeId is still taken.
  WorkPackReadinessReport listed = of_document(
      R"({"blockers":[{"code":"c","severity":"warning","nodeId":"n","providerId":7}]})");
  // Fatal on purpose, because the lines below index the first element.
  ASSERT_EQ(listed.blockers.size(), 1u);
  EXPECT_EQ(listed.blockers[0].severity, "warning");
  EXPECT_EQ(listed.blockers[0].node_id, "n");
  EXPECT_EQ(listed.blockers[0].provider_id, std::nullopt);
}

TEST(WorkPackReadinessTest, DraftNodesAreCheckedOneByOne) {
  struct Case {
    const char* name;
    std::string draft;
    std::vector<std::string> codes;
  };
  // Each draft goes in without a capability projection. That is why the last row is blocked: its
  // node names a connection binding, and with no list to look it up in the binding counts as
  // unavailable rather than as fine. The row with the note "provider missing" shows that gap words
  // alone are not enough when the node has neither a provider nor a binding. Type and status words
  // match whatever their case, as " UnSupported " and "Disconnected" show.
  const std::vector<Case> cases = {
      {"no nodes", R"({"name":"d","nodes":[]})", {"unsupported_workflow"}},
      {"two disconnected providers",
       R"({"name":"d","nodes":[
         {"id":"a","type":"t","name":"A","providerId":"p","bindingId":"b","metadata":{"providerStatus":"Disconnected"}},
         {"id":"b","type":"t","name":"B","providerId":"p","bindingId":"b","metadata":{"providerStatus":"Disconnected"}}]})",
       {"provider_auth_disconnected", "provider_auth_disconnected"}},
      {"provider words without a provider or a connection",
       R"({"name":"d","nodes":[{"id":"a","type":"t","name":"A","metadata":{"note":"provider missing"}}]})",
       {}},
      {"no eligible node", R"({"name":"d","nodes":[{"id":"a","type":"t","name":"A","metadata":{"runtimeRunEligible":false}}]})",
       {"unsupported_subset"}},
      {"confirmation is runnable",
       R"({"name":"d","nodes":[{"id":"a","type":"t","name":"A","metadata":{"runtimeReadinessStatus":"ready_with_confirmation"}}]})",
       {}},
      {"unsupported type", R"({"name":"d","nodes":[{"id":"a","type":" UnSupported ","name":"A"}]})",
       {"unsupported_node"}},
      {"missing connection without a binding",
       R"({"name":"d","nodes":[{"id":"a","type":"t","name":"A","metadata":{"connection":"missing"}}]})",
       {"missing_connection"}},
      {"a failed connection test with a binding",
       R"({"name":"d","nodes":[{"id":"a","type":"t","name":"A","bindingId":"b","metadata":{"s":"connection_test_failed"}}]})",
       {"connection_test_failed"}},
      {"an inert external write",
       R"({"name":"d","nodes":[{"id":"a","type":"t","name":"A","bindingId":"b","metadata":{"inertInFormalWorkflow":true,"action":" Submit "}}]})",
       {"unresolved_review"}},
      {"a binding without a projection list",
       R"({"name":"d","nodes":[{"id":"a","type":"t","name":"A","bindingId":"b","metadata":{"connectionWorkflowProjection":{"instanceId":"i"}}}]})",
       {"connection_binding_unavailable"}},
  };
  for (const Case& c : cases) {
    WorkPackReadinessReport report = evaluate_work_pack_readiness(
        instance_of(), draft_of(c.draft), std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(codes(report), c.codes) << c.name;
  }
  // Uses the second row of the table by position, so a row inserted before it breaks this part.
  // Both nodes report the same code and both blockers must survive: dropping repeated codes, as is
  // done for document blockers, would hide that node B needs attention too.
  WorkPackReadinessReport two = evaluate_work_pack_readiness(
      instance_of(), draft_of(cases[1].draft), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_EQ(two.blockers.size(), 2u);
  EXPECT_EQ(two.blockers[1].node_id, "b");
  EXPECT_EQ(two.blockers[1].message, "Workflow node 'B' requires a connected provider");
  EXPECT_EQ(two.blockers[1].connection_instance_id, "b");
}

// The node's instanceId is " i " while the entry holds "i". The exact row still passes, so the
// match ignores the outer spaces, yet the blocker reports the id as the node wrote it.
TEST(WorkPackReadinessTest, AConnectionBindingNeedsTheExactReadyEntry) {
  const std::string draft = R"({"name":"d","nodes":[{"id":"n","type":"t","name":"Send",
    "capabilityId":"mail.send","targetId":"t1","routeId":"r1","providerId":"gmail","bindingId":"b",
    "metadata":{"connectionWorkflowProjection":{"sourceKind":"k","connectorId":"c","instanceId":" i ",
    "grantId":"g","sourceCapabilityId":"s","grantScopeKind":"project","grantScopeId":"p"}}}]})";
  // This entry agrees with the node on each field set here. The runtime status and the execution
  // permission are left at their defaults, which have to mean ready and allowed for the exact row
  // to hold, and resource_id stays unset because the node names no resource.
  connectors::ConnectionWorkflowCapability entry;
  entry.source_kind = "k";
  entry.connector_id = "c";
  entry.instance_id = "i";
  entry.grant_id = "g";
  entry.source_capability_id = "s";
  entry.grant_scope_kind = "project";
  entry.grant_scope_id = "p";
  entry.mapped_capability_id = "mail.send";
  entry.target_id = "t1";
  entry.workflow_route = "r1";
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(connectors::ConnectionWorkflowCapability&);
    bool holds;
  };
  const std::vector<Case> cases = {
      {"exact", [](auto&) {}, true},
      {"not ready", [](auto& e) { e.runtime_status = "degraded"; }, false},
      {"not allowed", [](auto& e) { e.execution_allowed = false; }, false},
      {"another grant", [](auto& e) { e.grant_id = "g2"; }, false},
      {"a resource the node did not name", [](auto& e) { e.resource_id = "res"; }, false},
      {"another route", [](auto& e) { e.workflow_route = "r2"; }, false},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps one row's change from leaking into the next, so each failing
    // row differs from the matching entry in a single field.
    connectors::ConnectionWorkflowCapability changed = entry;
    c.change(changed);
    WorkPackReadinessReport report = evaluate_work_pack_readiness(
        instance_of(), draft_of(draft), std::nullopt,
        std::vector<connectors::ConnectionWorkflowCapability>{changed}, std::nullopt);
    EXPECT_EQ(report.blockers.empty(), c.holds) << c.name;
    // The expectation above does not stop the test, so the emptiness check guards the index into
    // the list.
    if (!c.holds && !report.blockers.empty()) {
      EXPECT_EQ(report.blockers[0].code, "connection_binding_unavailable") << c.name;
      EXPECT_EQ(report.blockers[0].connection_instance_id, " i ") << c.name;
      EXPECT_EQ(report.blockers[0].provider_id, "gmail") << c.name;
    }
  }
}

class PersonalReadinessTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so the brief check is not tried
    // without its migrations.
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  void TearDown() override {
    // The installed check is global to the process. Clearing it brings back the state in which
    // each check fails, which other tests may count on.
    install_prepared_personal_delegation_check(nullptr);
    TestEnvironment::TearDown();
  }
};

TEST_F(PersonalReadinessTest, APreparedBriefAnswersForTheDefinitionOnly) {
  company::WorkPackInstance w = instance_of("nuvra.scenario.personal-gmail-followup");
  // The two gaps sit in different places on purpose: providerGap in the pack's definition,
  // missingConnection in the runtime snapshot. The test tells by their codes which source a
  // confirmed brief silences.
  w.work_pack = bj::parse(R"({"starterPreview":{"executionReadiness":{"providerGap":true}}})");
  w.runtime_snapshot = bj::parse(R"({"readiness":{"missingConnection":true}})");

  // No delegation store installed: the brief cannot be confirmed.
  WorkPackReadinessReport unconfirmed =
      evaluate_work_pack_readiness(w, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(codes(unconfirmed),
            (std::vector<std::string>{"personal_brief_binding_required", "providerGap",
                                      "missingConnection"}));
  EXPECT_EQ(unconfirmed.status, "blocked");

  install_prepared_personal_delegation_check(
      [](storage::Connection&, const company::WorkPackInstance&,
         const std::optional<wf::WorkflowDefinitionDraft>&) -> Status { return ok(); });
  WorkPackReadinessReport confirmed = evaluate_work_pack_readiness(
      w, std::nullopt, std::nullopt, std::nullopt, bj::value(bj::object{{"browser", "x"}}));
  // The confirmed brief removes its own blocker and the definition's providerGap, but the gap from
  // the runtime snapshot still blocks.
  EXPECT_EQ(codes(confirmed), std::vector<std::string>{"missingConnection"});
  // The two kinds of absent value are written differently: a blocker without a node keeps
  // "nodeId":null, while a report without a projection leaves the key out altogether.
  const std::string written = to_json_text(confirmed);
  EXPECT_NE(written.find(R"("readinessProjection":{"browser":"x"})"), std::string::npos);
  EXPECT_NE(written.find(R"("nodeId":null)"), std::string::npos);
  EXPECT_EQ(to_json_text(unconfirmed).find("readinessProjection"), std::string::npos);
}

TEST(WorkPackNodeChecksTest, ExternalEffectsAndBrowserRoutes) {
  struct Case {
    const char* name;
    std::string value;
    bool declares;
  };
  // The camel-case key takes precedence by being present, not by being usable: with
  // externalEffectKind set to 3, the snake-case "mail" is not consulted and no effect is declared.
  // A kind made only of spaces does not count either.
  const std::vector<Case> cases = {
      {"capital submit", R"({"steps":[{"action":"  Submit "}]})", true},
      {"plain action", R"({"action":"read"})", false},
      {"snake flag", R"({"a":{"external_effect":true}})", true},
      {"number kind hides the snake kind", R"({"externalEffectKind":3,"external_effect_kind":"mail"})", false},
      {"snake kind alone", R"({"external_effect_kind":" mail "})", true},
      {"blank kind", R"({"externalEffectKind":"  "})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(declares_external_effect(bj::parse(c.value)), c.declares) << c.name;
  }
  // This capability marks the node as a projected browser action but is not itself a route, so
  // without candidates the list stays empty.
  wf::WorkflowNode bare = node_of(R"({"id":"n","type":"t","name":"N","capabilityId":"browser.projected_action"})");
  EXPECT_TRUE(is_projected_browser_action(bare));
  EXPECT_TRUE(route_capability_ids(bare).empty());

  // Traced through: " browser.type " is trimmed, and the second browser.click is dropped as a
  // duplicate of the node's own capability. The numeric routeId 7 yields nothing, and
  // browser.scroll beside it is not used in its place. shell.run is left out as no browser route,
  // and "x" is not an object. The recipe key adds web.run_recipe even though its value is null.
  wf::WorkflowNode routed = node_of(R"({"id":"n","type":"t","name":"N","capabilityId":"browser.click",
    "metadata":{"projectedRouteCandidates":[{"routeId":" browser.type "},{"capabilityId":"browser.click"},
    {"routeId":7,"capabilityId":"browser.scroll"},{"resolvedCapabilityId":"shell.run"},"x"],
    "browserActionRecipe":null}})");
  EXPECT_EQ(route_capability_ids(routed),
            (std::vector<std::string>{"browser.click", "browser.type", "web.run_recipe"}));
  // Route names are compared with their case, unlike the gap texts and node types above.
  EXPECT_FALSE(is_browser_route_capability("Browser.click"));
}

}  // namespace
}  // namespace nuvra::commands::opc_templates
