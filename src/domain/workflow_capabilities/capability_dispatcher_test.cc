// The dispatcher's preamble, its capability run record, route order and the closing of runs
// whose route failed without recording it.
#include "domain/workflow_capabilities/capability_dispatcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "domain/workflow_expressions/domain_packs.h"

#include "domain/workflow_capabilities/capability_test_fixture.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

using testing::capability_node;
using testing::js;

// Each test gets a fresh fixture, so routes, catalogue, clock, approvals or run fields changed in
// one test do not reach the next. Tests set those members first and then call dispatch, because
// the dispatcher reads them during the call.
class DispatcherTest : public testing::CapabilityFixture {
 protected:
  // Builds the request in place from references to the fixture's run and approvals, so edits to
  // run_ or approvals_ between two calls are seen by the second. The stop token is left out and
  // defaults to one that never asks for a stop. Temporaries passed as node or input live until the
  // call returns.
  CapabilityStepResult dispatch(const workflow::WorkflowNode& node, const boost::json::value& input,
                                std::uint32_t attempt = 1) {
    return dispatch_workflow_capability(db_, services_, {node, run_, approvals_, input, attempt});
  }
  // Reads the stored runs back from the database, so tests check what was persisted and not only
  // what was returned. The list is newest first, which is why callers take front() for the latest
  // dispatch. The error text is evaluated only when the expectation fails.
  std::vector<CapabilityRunRecord> runs() {
    auto r = list_workflow_capability_runs(db_, run_.id);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<CapabilityRunRecord>{};
  }

  // Left at its defaults this means the built-in catalogue, no family routes, no brief preparer
  // and the real clock; a test replaces just the part it exercises.
  CapabilityDispatchServices services_;
};

// Each case is stopped by a different check of the preamble, and both code and message are
// compared, since the message carries the node id, the capability id or the readiness reason.
TEST_F(DispatcherTest, PreambleRefusalsCreateNoRun) {
  struct Case {
    const char* name;
    std::optional<std::string> capability;
    CapabilityStepError error;
  };
  const Case cases[] = {
      {"no capability id",
       std::nullopt,
       {"capability_id_required", "capability node n1 缺少 capabilityId"}},
      {"unknown", "nope.nothing", {"capability_unknown", "未知 capability: nope.nothing"}},
      {"planned",
       "presentation.html_deck.workflow",
       {"workflow_capability_not_ready", "presentation_studio_runner_not_bound_to_workflow"}},
      {"external unbound",
       "chat.generate",
       {"workflow_capability_not_ready", "chat_generate_connection_binding_required"}},
      {"blocked by reason only",
       "runtime.prepare",
       {"workflow_capability_not_ready", "workflow_executor_unbound"}},
  };
  for (const auto& c : cases) {
    auto node = capability_node("n1", "");
    // Assigned after the node is built so that nullopt reaches the dispatcher as a missing id, not
    // as an empty string.
    node.capability_id = c.capability;
    auto r = dispatch(node, js("{}"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_TRUE(runs().empty());

  // With no catalogue the capability cannot be looked up, so the step fails under its own code and
  // passes the builder's text on as the message.
  services_.build_catalog = [] { return Result<CapabilityCatalog>(fail("catalog down")); };
  auto r = dispatch(capability_node("n1", "data.batch"), js("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (CapabilityStepError{"capability_catalog_unavailable", "catalog down"}));
}

// Covers how the run record is filled from three sources: the node gives the target and
// references, the input gives the role and more references, and the workflow run gives the
// project.
TEST_F(DispatcherTest, OneCapabilityRunPerAttempt) {
  auto node = capability_node("n1", "data.filter");
  node.target_id = " t-1 ";
  // References are trimmed, then merged with the input's, keeping first-seen order: "r1", " r2 "
  // plus "r2", "r3" is stored as r1, r2, r3.
  node.resource_refs = {"r1", " r2 "};
  run_.project_id = "p-run";
  auto first = dispatch(node, js(R"({"items":[1],"resourceRefs":["r2","r3"],"roleId":"role-a"})"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->logs,
            (std::vector<std::string>{
                "local capability data.filter completed with bounded verified output"}));
  // Puts the two attempts in different milliseconds, so the newest-first order relied on below
  // does not depend on a tie.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(dispatch(node, js("{}"), 2));
  const auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  const auto& one = all[1];  // newest first
  // Just the prefix is compared, because the last part of the id is the real clock's milliseconds.
  // Run "run-1", node "n1", attempt 1 gives "cap-run-run-1-n1-1-".
  EXPECT_TRUE(one.id.starts_with("cap-run-run-1-n1-1-")) << one.id;
  EXPECT_TRUE(all[0].id.starts_with("cap-run-run-1-n1-2-")) << all[0].id;
  EXPECT_EQ(one.status, "succeeded");
  EXPECT_EQ(one.target_id, "t-1");
  EXPECT_EQ(one.role_id, "role-a");
  EXPECT_EQ(one.project_id, "p-run");
  EXPECT_EQ(one.resource_refs, (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_EQ(one.metadata.at("attempt"), 1);
  EXPECT_EQ(one.metadata.at("routeHints"), js(R"({"targetId":"t-1"})"));
  EXPECT_EQ(one.metadata.at("workflowVersion"), 3);
  EXPECT_EQ(one.provenance.at("nodeType"), "capability");
  // The exact list also proves that success is recorded once: a route that left recorded false
  // must not end up with a second closing event.
  EXPECT_EQ(event_types(one.id), (std::vector<std::string>{"run.created", "workflow.node.started",
                                                           "workflow.node.succeeded"}));
}

// With the clock frozen, a repeated dispatch of the same run, node and attempt must still get a
// unique id, so the millisecond part is raised past the highest one already taken: ...000, ...001,
// ...002.
TEST_F(DispatcherTest, ItemsOfOneAttemptInOneMillisecondGetIncreasingIds) {
  std::int64_t now = 1700000000000;
  // Captures now by reference, so the later increment moves the dispatcher's clock without
  // replacing the function.
  services_.now_millis = [&] { return now; };
  auto node = capability_node("n", "data.filter");
  // Node "n-1" shares the prefix "cap-run-run-1-n-1-" of node "n" attempt 1; its ids do not
  // move node "n"'s clock.
  auto other = capability_node("n-1", "data.filter");
  // Dispatched first so that its row already exists when node "n" looks for taken ids. Its id
  // continues with "5-1700000000000" after the shared prefix, and node "n" must still start at
  // ...000.
  ASSERT_TRUE(dispatch(other, js("{}"), 5));
  std::vector<std::string> ids;
  for (int item = 0; item < 3; ++item) ASSERT_TRUE(dispatch(node, js("{}"), 1));
  // Attempt 2 has a prefix of its own and starts again at ...000, whatever attempt 1 has used.
  ASSERT_TRUE(dispatch(node, js("{}"), 2));
  // The highest id taken for attempt 1 ends in ...002, so at ...010 the clock's own value is free
  // and is used unchanged.
  now += 10;  // the clock moved on past the ids taken
  ASSERT_TRUE(dispatch(node, js("{}"), 1));
  for (const auto& r : runs()) ids.push_back(r.id);
  // Runs made in the same millisecond have no dependable list order, so the ids are compared
  // sorted as text. "n-1-17..." comes before "n-1-5-...", because '1' sorts before '5'.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "cap-run-run-1-n-1-1700000000000", "cap-run-run-1-n-1-1700000000001",
                     "cap-run-run-1-n-1-1700000000002", "cap-run-run-1-n-1-1700000000010",
                     "cap-run-run-1-n-1-5-1700000000000", "cap-run-run-1-n-2-1700000000000"}));
}

// The node's route id takes precedence over its capability: the node names image.generate, yet the
// run is stored as code.run. This refusal comes after the record exists, so it leaves a failed
// run, unlike a preamble refusal.
TEST_F(DispatcherTest, CodeRunIsAlwaysBlocked) {
  auto node = capability_node("n1", "image.generate");
  node.route_id = "code.run";
  // Asks for more run time than is granted: 99999 is stored as 10000. The two limits not given
  // here are filled in as 128 and 5242880, so the record shows a full set.
  node.config.resource_limits = js(R"({"maxRuntimeMs":99999})");
  auto r = dispatch(node, js("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "code_run_blocked");
  EXPECT_EQ(r.error().message,
            "code.run is an advanced controlled capability and is blocked until an explicit "
            "sandbox, review, and resource policy are enabled.");
  const auto all = runs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].capability_id, "code.run");
  EXPECT_EQ(all[0].status, "failed");
  EXPECT_EQ(all[0].output.at("resourceLimits"),
            js(R"({"maxRuntimeMs":10000,"maxMemoryMb":128,"maxOutputBytes":5242880})"));
  EXPECT_EQ(all[0].provenance.at("adapter"), "code.blocked_review_required");
}

// The capability passes the readiness check but no route takes it. By then the run has been
// created, so it has to be closed as failed and not left open.
TEST_F(DispatcherTest, ReadyCapabilityWithoutARouteIsClosedAsNotImplemented) {
  auto r = dispatch(capability_node("n1", "agent.task.run"), js("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            (CapabilityStepError{"workflow_capability_route_not_implemented",
                                 "Workflow executor route 'nuvra.workflow.agent.task.run' is "
                                 "declared ready but has no implementation for capability "
                                 "'agent.task.run'."}));
  const auto all = runs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].status, "failed");
  // The stored output carries the code in upper case, while the error returned to the caller has
  // it in lower case; code that compares the two must allow for that.
  EXPECT_EQ(all[0].output.at("errorCode"), "WORKFLOW_CAPABILITY_ROUTE_NOT_IMPLEMENTED");
}

// Several projections on one node still lead to one route. The first dispatch carries all three
// and goes to plugin; the second drops plugin and goes to mcp ahead of connection, so taken ends
// as plugin, mcp.
TEST_F(DispatcherTest, ProjectionsDecideTheRouteInTableOrder) {
  std::vector<std::string> taken;
  auto route = [&](std::string key) {
    // The key is captured by copy because the factory's parameter is gone by the time the route
    // runs; taken is captured by reference so that all three routes write to one list.
    return [&taken, key](const CapabilityCallContext&)
               -> std::expected<CapabilityRouteOutcome, CapabilityStepError> {
      taken.push_back(key);
      // Leaves recorded and continue_routing false, so the dispatcher closes the run as succeeded
      // and looks at no further row.
      return CapabilityRouteOutcome{boost::json::value{{"by", key}}, {}, "resolved." + key};
    };
  };
  services_.routes[std::string(route_key::kPlugin)] = route("plugin");
  services_.routes[std::string(route_key::kMcp)] = route("mcp");
  services_.routes[std::string(route_key::kConnection)] = route("connection");
  auto node = capability_node("n1", "web.read");
  // The metadata names mcp before plugin, so plugin winning shows that the order comes from the
  // table and not from the order of the JSON keys.
  node.metadata = js(R"({"mcpWorkflowProjection":{},"pluginWorkflowProjection":{},
                         "connectionWorkflowProjection":{}})");
  ASSERT_TRUE(dispatch(node, js("{}")));
  node.metadata = js(R"({"mcpWorkflowProjection":{},"connectionWorkflowProjection":{}})");
  auto r = dispatch(node, js("{}"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(taken, (std::vector<std::string>{"plugin", "mcp"}));
  // The route set no log of its own, so the common completion line with the node's capability id
  // is used.
  EXPECT_EQ(r->logs, (std::vector<std::string>{"workflow capability web.read completed"}));
  const auto newest = runs().front();
  EXPECT_EQ(newest.status, "succeeded");
  // The id the route resolved to is kept in the run's metadata, next to the capability id the node
  // asked for.
  EXPECT_EQ(newest.metadata.at("workflowExecutorRoute"), "resolved.mcp");
}

// Routing row 12: only a promoted built-in executor takes its capability to the domain pack
// route; the catalogue lists both installed executors' capabilities.
TEST_F(DispatcherTest, APromotedBuiltInExecutorTakesItsCapabilityToTheDomainPackRoute) {
  // A stub that supplies only what routing reads from a descriptor: capability id, workflow route
  // and promotion. Its execute returns an empty result and plays no part, since the test's own
  // domain pack route answers the dispatch.
  class Pack final : public workflow_expressions::DomainPackExecutor {
   public:
    Pack(std::string id, std::string route, bool promoted)
        : id_(std::move(id)), route_(std::move(route)), promoted_(promoted) {}
    workflow_expressions::DomainPackDescriptor descriptor() const override {
      workflow_expressions::DomainPackDescriptor d;
      d.id = id_;
      d.workflow_route = route_;
      d.promoted = promoted_;
      return d;
    }
    workflow_expressions::DomainPackResult execute(
        workflow_expressions::DomainPackRequest) const override {
      return {};
    }

   private:
    std::string id_, route_;
    bool promoted_;
  };
  // The registry is not part of services_ but shared by the process. It is filled before the first
  // dispatch because the built-in catalogue takes these capabilities from it.
  workflow_expressions::install_builtin_domain_pack_executors(
      {{"research", "domain-pack-research",
        std::make_shared<Pack>("research.report.workflow", "nuvra.workflow.research.report", true)},
       {"spreadsheet", "domain-pack-spreadsheet",
        std::make_shared<Pack>("spreadsheet.workflow.run", "nuvra.workflow.spreadsheet.run",
                               false)}});
  int taken = 0;
  services_.routes[std::string(route_key::kDomainPack)] = [&](const CapabilityCallContext&)
      -> std::expected<CapabilityRouteOutcome, CapabilityStepError> {
    ++taken;
    return CapabilityRouteOutcome{boost::json::object{}, {}, "resolved.pack"};
  };
  ASSERT_TRUE(dispatch(capability_node("r", "research.report.workflow"), js("{}")));
  EXPECT_EQ(taken, 1);
  // The domain pack route is still installed here, so the lack of promotion alone keeps this
  // capability from it. The node falls through the table to "not implemented", and the counter
  // stays at 1.
  auto unpromoted = dispatch(capability_node("s", "spreadsheet.workflow.run"), js("{}"));
  ASSERT_FALSE(unpromoted);
  EXPECT_EQ(unpromoted.error().code, "workflow_capability_route_not_implemented");
  EXPECT_EQ(taken, 1);
  // Empties the shared registry again, as it outlives the fixture and would otherwise change the
  // catalogue for later tests.
  workflow_expressions::install_builtin_domain_pack_executors({});
}

// A route that returns an error has not touched the run, so the dispatcher must close it. The
// caller gets the route's error unchanged, and its code is stored as the route spelled it.
TEST_F(DispatcherTest, RouteFailureWithoutRecordClosesTheRunFailed) {
  services_.routes[std::string(route_key::kVisionOcr)] = [](const CapabilityCallContext&)
      -> std::expected<CapabilityRouteOutcome, CapabilityStepError> {
    return std::unexpected(CapabilityStepError{"vision_input_invalid", "no image"});
  };
  auto r = dispatch(capability_node("n1", "vision.ocr.extract"), js("{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (CapabilityStepError{"vision_input_invalid", "no image"}));
  const auto all = runs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].status, "failed");
  EXPECT_EQ(all[0].output.at("errorCode"), "vision_input_invalid");

  // The same holds for a local capability refused before its own records.
  auto http = capability_node("n2", "http.request");
  auto refused = dispatch(http, js("{}"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "http_request_requires_approval");
  EXPECT_EQ(runs().front().status, "failed");
}

// The intent needs both a policy that asks for approval and an "approve" record for this run and
// node. It is added to the input before the run is stored, so it shows in the record as well as in
// the step's output.
TEST_F(DispatcherTest, ApprovedWritesCarryTheirIntent) {
  auto node = capability_node("n1", "data.aggregate");
  node.policy.requires_approval = true;
  approvals_.push_back({.run_id = run_.id,
                        .node_id = "n1",
                        .decision = "approve",
                        .operator_name = "op",
                        .created_at = "2026-01-01T00:00:00+00:00"});
  auto r = dispatch(node, js(R"({"x":1})"));
  ASSERT_TRUE(r) << r.error().message;
  // The confirmation is built as "workflow:{run}:{node}", here from run-1 and n1.
  EXPECT_EQ(r->output.at("writeIntent").at("confirmation"), "workflow:run-1:n1");
  EXPECT_EQ(runs().front().input.at("writeIntent").at("approval").at("operator"), "op");
}

TEST_F(DispatcherTest, ApprovalNeedFollowsProjectionThenCatalogueTargets) {
  struct Case {
    const char* name;
    const char* type;
    const char* capability;
    std::optional<std::string> target;
    const char* metadata;
    bool needs;
  };
  // A blank target counts as no target, so the catalogue's asking target still applies, while a
  // padded target id is trimmed and selects just that target. In "plugin first" the value "no" is
  // a string and not false, so approval is needed, and the connection projection's false is not
  // consulted.
  const Case cases[] = {
      {"design node", "design", "delivery.publish", std::nullopt, "{}", false},
      {"no capability", "capability", "", std::nullopt, "{}", false},
      {"a target asks", "capability", "delivery.publish", std::nullopt, "{}", true},
      {"blank target", "capability", "delivery.publish", " ", "{}", true},
      {"local target", "capability", "delivery.publish", " delivery.local_static.delivery.publish ",
       "{}", false},
      {"read", "capability", "delivery.status", std::nullopt, "{}", false},
      {"projection", "capability", "delivery.status", std::nullopt,
       R"({"mcpWorkflowProjection":{}})", true},
      {"projection says no", "capability", "delivery.publish", std::nullopt,
       R"({"connectionWorkflowProjection":{"approvalRequired":false}})", false},
      {"plugin first", "capability", "delivery.status", std::nullopt,
       R"({"pluginWorkflowProjection":{"approvalRequired":"no"},
           "connectionWorkflowProjection":{"approvalRequired":false}})",
       true},
  };
  for (const auto& c : cases) {
    auto node = capability_node("n1", c.capability);
    // Turns the table's empty string into a missing capability id.
    if (std::string_view(c.capability).empty()) node.capability_id.reset();
    node.type = c.type;
    node.target_id = c.target;
    node.metadata = js(c.metadata);
    EXPECT_EQ(capability_node_requires_approval(services_, node), c.needs) << c.name;
  }
  // delivery.status needs no approval in the table above; without a catalogue the same node does,
  // because an unknown need is treated as a need.
  services_.build_catalog = [] { return Result<CapabilityCatalog>(fail("catalog down")); };
  EXPECT_TRUE(
      capability_node_requires_approval(services_, capability_node("n1", "delivery.status")));
}

// An operation named in the node's metadata is checked for promotion, then approval, then input
// shape, all before a run is created.
TEST_F(DispatcherTest, DomainPackOperationsAreCheckedBeforeAnyRun) {
  services_.build_catalog = [] {
    CapabilityCatalog catalog = build_builtin_capability_catalog();
    for (auto& entry : catalog.capabilities) {
      if (entry.id != "data.filter") continue;
      // Adds one promoted operation to data.filter: it needs approval, requires an array "rows",
      // and patches "mode" to "fast".
      entry.workflow_operations.push_back(
          {.operation_id = "pack.rank",
           .input_patch = boost::json::object{{"mode", "fast"}},
           .input_schema = js(R"({"type":"object","required":["rows"],
                                  "properties":{"rows":{"type":"array"}}})"),
           .approval_required = true});
    }
    return Result<CapabilityCatalog>(std::move(catalog));
  };
  auto node_for = [](const char* operation) {
    auto node = capability_node("n1", "data.filter");
    node.metadata = boost::json::object{{"domainPackOperationId", operation}};
    return node;
  };
  const workflow::WorkflowApprovalRecord approve{.run_id = "run-1",
                                                 .node_id = "n1",
                                                 .decision = "approve",
                                                 .operator_name = "op",
                                                 .created_at = "2026-01-01T00:00:00+00:00"};
  struct Case {
    const char* name;
    const char* operation;
    bool approved;
    const char* input;
    CapabilityStepError error;
  };
  // Each case breaks one rule and meets those checked before it; the unapproved case, for
  // instance, has valid rows. An array input contributes no fields, so [1,2] is reported as
  // missing rows, not as a wrong type.
  const Case cases[] = {
      {"not promoted",
       "pack.other",
       true,
       "{}",
       {"domain_pack_operation_not_promoted",
        "Domain Pack operation pack.other is not promoted by the current Nuvra executor "
        "registry"}},
      {"not approved",
       "pack.rank",
       false,
       R"({"rows":[]})",
       {"domain_pack_operation_approval_required",
        "Domain Pack operation pack.rank requires an approved Workflow node."}},
      {"array input",
       "pack.rank",
       true,
       "[1,2]",
       {"domain_pack_operation_input_invalid", "$.domainPackOperationInput 缺少必填字段 rows"}},
      {"wrong type",
       "pack.rank",
       true,
       R"({"rows":"x"})",
       {"domain_pack_operation_input_invalid", "$.domainPackOperationInput.rows 应为 array"}},
  };
  for (const auto& c : cases) {
    // Cleared in each round so that an approval from one case cannot satisfy the next.
    approvals_.clear();
    if (c.approved) approvals_.push_back(approve);
    auto r = dispatch(node_for(c.operation), js(c.input));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_TRUE(runs().empty());

  // The approved path: the operation id is added to the input, "slow" is overwritten by the patch,
  // and the write intent appears although this test sets no approval policy on the node, because
  // the operation itself asks for approval.
  approvals_ = {approve};
  auto r = dispatch(node_for("pack.rank"), js(R"({"rows":[],"mode":"slow"})"));
  ASSERT_TRUE(r) << r.error().message;
  const auto stored_input = runs().front().input;
  EXPECT_EQ(stored_input.at("operation"), "pack.rank");
  EXPECT_EQ(stored_input.at("mode"), "fast");  // the operation's default wins
  EXPECT_EQ(stored_input.at("writeIntent").at("approval").at("operator"), "op");
}

// The preparer is asked before readiness is checked. A brief skips that check, an error ends the
// dispatch, and nullopt lets the node go on as an ordinary capability.
TEST_F(DispatcherTest, PreparedPersonalBriefTakesTheBriefRoute) {
  std::optional<boost::json::value> seen;
  services_.routes[std::string(route_key::kPersonalBrief)] = [&](const CapabilityCallContext& ctx)
      -> std::expected<CapabilityRouteOutcome, CapabilityStepError> {
    seen = ctx.input;
    return CapabilityRouteOutcome{boost::json::object{{"brief", true}}, {}, "brief.route"};
  };
  services_.prepare_personal_brief = [](const workflow::WorkflowNode& node,
                                        const workflow::WorkflowRun&)
      -> std::expected<std::optional<PreparedPersonalBrief>, CapabilityStepError> {
    if (node.id == "broken")
      return std::unexpected(CapabilityStepError{"personal_brief_scope_changed", "scope moved"});
    if (node.id != "brief") return std::nullopt;
    return PreparedPersonalBrief{"p-1", "role-1"};
  };
  // A brief runs even though its capability is not ready for workflows.
  auto r = dispatch(capability_node("brief", "chat.generate"), js(R"({"ignored":true})"));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(seen);
  // The node's input is replaced, not merged: "ignored" is gone, and the goal, project and role
  // come from the prepared brief.
  EXPECT_EQ(*seen, js(R"({"goal":"gmail_morning_brief","projectId":"p-1","roleId":"role-1"})"));
  EXPECT_EQ(runs().front().metadata.at("workflowExecutorRoute"), "brief.route");

  auto broken = dispatch(capability_node("broken", "chat.generate"), js("{}"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "personal_brief_scope_changed");
  auto plain = dispatch(capability_node("other", "chat.generate"), js("{}"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().code, "workflow_capability_not_ready");
  // Only the brief left a run; the broken and the ordinary node were both refused in the preamble.
  EXPECT_EQ(runs().size(), 1u);
}

// Missing transcription fields are filled from the node's metadata and the run's project before
// the run is stored, so the record shows the input the route received.
TEST_F(DispatcherTest, TranscriptionInputIsFilledFromTheNode) {
  services_.routes[std::string(route_key::kConnectionRoute)] = [](const CapabilityCallContext& ctx)
      -> std::expected<CapabilityRouteOutcome, CapabilityStepError> {
    return CapabilityRouteOutcome{ctx.input, {}, "media"};
  };
  // Marks audio.transcribe as ready in a copy of the built-in catalogue, so the dispatch gets past
  // the readiness check and reaches the route.
  services_.build_catalog = [] {
    CapabilityCatalog catalog = build_builtin_capability_catalog();
    for (auto& entry : catalog.capabilities)
      if (entry.id == "audio.transcribe") entry.workflow_readiness.status = "ready";
    return Result<CapabilityCatalog>(std::move(catalog));
  };
  auto node = capability_node("n1", "audio.transcribe");
  node.metadata = js(R"({"inputPath":"/a.wav","transcriptEditMode":"proofread"})");
  run_.project_id = "p-9";
  // The key is present with null, so the metadata's "proofread" does not replace it; inputPath and
  // projectId are absent and are filled in.
  auto r = dispatch(node, js(R"({"transcriptEditMode":null})"));
  ASSERT_TRUE(r) << r.error().message;
  const auto input = runs().front().input;
  EXPECT_EQ(input.at("inputPath"), "/a.wav");
  EXPECT_TRUE(input.at("transcriptEditMode").is_null());  // present keys stay
  EXPECT_EQ(input.at("projectId"), "p-9");
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities

namespace nuvra::domain::workflow_capabilities {
namespace {

// Checks the mapping from a dispatch result to the engine's node outcome: success fills output,
// and a refusal fills failure with the dispatcher's code unchanged.
TEST_F(DispatcherTest, EngineAttemptsGoThroughTheDispatcher) {
  workflow::WorkflowRunDetail detail;
  detail.run = run_;
  auto node = capability_node("n9", "http.respond");
  const auto input = js(R"({"reply":"ok"})");
  auto done = execute_capability_node(services_, {detail, node, input, "run-1:n9:1", 1});
  ASSERT_TRUE(done.output) << done.failure->message;
  // The reply "ok" from the attempt's input comes back as the body under "result", so the input
  // passed through the engine's view intact.
  EXPECT_EQ(done.output->at("result").at("body"), "ok");
  auto refused = execute_capability_node(
      services_, {detail, capability_node("n9", "code.run"), input, "run-1:n9:2", 2});
  ASSERT_TRUE(refused.failure);
  EXPECT_EQ(refused.failure->code, "code_run_blocked");
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
