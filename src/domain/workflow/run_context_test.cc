// New run details, the runtime context document and the one-node workflow definitions.
#include "domain/workflow/run_context.h"

#include <gtest/gtest.h>

#include "domain/workflow/one_node_workflows.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::workflow {
namespace {

// Checks how a new run detail is filled from a definition, an input and an optional scope, what
// the runtime context document built from that detail holds, and which definitions the one-node
// builders return. The run tests go through both stages, so a wrong value in the detail also shows
// in the document. Expected JSON is parsed from text by this helper and compared as values, so key
// order does not matter; text that does not parse fails in value().
boost::json::value run_json(std::string_view text) { return json::parse(text).value(); }

// Two nodes without an edge between them. Version 3 makes a copied version distinguishable from a
// default.
WorkflowDefinition two_nodes() {
  WorkflowDefinition d;
  d.id = "wf_1";
  d.name = "Two";
  d.version = 3;
  for (const char* id : {"a", "b"}) {
    WorkflowNode n;
    n.id = id;
    n.type = "design";
    d.nodes.push_back(n);
  }
  return d;
}

TEST(RunContext, NewDetailTakesIdsFromScopeThenInput) {
  // The project id stands in two places: the input's own value wins after trimming, so " p-in "
  // gives "p-in" and "p-snap" is passed over.
  const auto input = run_json(
      R"({"projectId":" p-in ","companyId":" c1 ","runtimeSnapshot":{"projectId":"p-snap","locale":"de"}})");
  WorkflowRunDetail detail =
      new_workflow_run_detail(two_nodes(), input, "run-1", std::nullopt, std::nullopt);
  EXPECT_EQ(detail.run.project_id, std::optional<std::string>("p-in"));
  EXPECT_EQ(detail.run.company_id, std::optional<std::string>("c1"));
  EXPECT_EQ(detail.run.status, "running");
  EXPECT_EQ(detail.run.public_status, "running");
  EXPECT_EQ(detail.run.workflow_version, 3u);
  // Without an owner and a scope the context holds just these two ids; the keys for the missing
  // parts are left out, not written as null.
  EXPECT_EQ(detail.run.context, run_json(R"({"companyId":"c1","projectId":"p-in"})"));
  ASSERT_EQ(detail.node_runs.size(), 2u);
  EXPECT_EQ(detail.node_runs[1].node_id, "b");
  EXPECT_EQ(detail.node_runs[1].status, "pending");
  // A node that has not run has an empty object as its input but null as its output. The context
  // document below shows the same difference.
  EXPECT_EQ(detail.node_runs[1].input_resolved, boost::json::object());
  EXPECT_TRUE(detail.node_runs[1].output.is_null());

  // The run input keeps its own untrimmed project id and gains what only the snapshot has.
  const auto context = build_workflow_runtime_context(detail);
  EXPECT_EQ(context.at("run").at("input"),
            run_json(R"({"projectId":" p-in ","companyId":" c1 ","locale":"de",)"
                     R"("runtimeSnapshot":{"projectId":"p-snap","locale":"de"}})"));
  // The snapshot is also offered as an entry of its own, with its own project id, although the run
  // uses "p-in".
  EXPECT_EQ(context.at("runtimeSnapshot"), run_json(R"({"projectId":"p-snap","locale":"de"})"));
  EXPECT_EQ(context.at("run").at("workflowName"), "Two");
  EXPECT_EQ(
      context.at("nodes").at("a"),
      run_json(
          R"({"status":"pending","attempt":0,"input":{},"output":null,"error":null,"artifacts":[]})"));

  // The scope's project id outranks the input's, so "p-scope" replaces "p-in". It names no
  // company, and that id still comes from the input. The unset last field is written out as a null
  // roleId.
  WorkflowExecutionScope scope{"default_workspace", "p-scope", std::nullopt};
  WorkflowRunDetail scoped =
      new_workflow_run_detail(two_nodes(), input, "run-2",
                              WorkflowOwnerBinding{"chat_run", "owner-1", "chat-run-9"}, scope);
  EXPECT_EQ(scoped.run.project_id, std::optional<std::string>("p-scope"));
  EXPECT_EQ(
      scoped.run.context,
      run_json(
          R"({"companyId":"c1","projectId":"p-scope",)"
          R"("ownerBinding":{"kind":"chat_run","ownerId":"owner-1","ownerRunId":"chat-run-9"},)"
          R"("executionScope":{"source":"default_workspace","projectId":"p-scope","roleId":null}})"));
}

TEST(RunContext, NonObjectInputGivesNothingFromIt) {
  // An array has no keys to take ids from, yet it is kept unchanged as the run input. A definition
  // without nodes gives an empty nodes object, not null, while the absent snapshot is null.
  WorkflowDefinition empty;
  WorkflowRunDetail detail =
      new_workflow_run_detail(empty, run_json("[1,2]"), "run-1", std::nullopt, std::nullopt);
  EXPECT_EQ(detail.run.project_id, std::nullopt);
  EXPECT_EQ(detail.run.company_id, std::nullopt);
  EXPECT_TRUE(detail.node_runs.empty());
  const auto context = build_workflow_runtime_context(detail);
  EXPECT_EQ(context.at("run").at("input"), run_json("[1,2]"));
  EXPECT_TRUE(context.at("runtimeSnapshot").is_null());
  EXPECT_EQ(context.at("nodes"), boost::json::object());
}

TEST(OneNodeWorkflows, AgentTasksByCapability) {
  auto analysis =
      build_agent_task_workflow("analysis.workflow.run", run_json(R"({"topic":1,"rows":2})"));
  EXPECT_EQ(analysis.id, "analysis.workflow.run");
  EXPECT_EQ(analysis.name, "Data Analysis");
  EXPECT_EQ(analysis.trigger.type, "chat_command");
  EXPECT_EQ(analysis.settings.concurrency, 1u);
  EXPECT_EQ(analysis.settings.max_run_time_ms, 3600000u);
  ASSERT_EQ(analysis.nodes.size(), 1u);
  const auto& entry = analysis.nodes[0];
  EXPECT_EQ(entry.id, "data-analysis-entry");
  EXPECT_EQ(entry.capability_id, std::optional<std::string>("analysis.workflow.run"));
  EXPECT_EQ(entry.policy.capabilities, std::vector<std::string>{"analysis.workflow.run"});
  EXPECT_EQ(entry.policy.trusted_sources, (std::vector<std::string>{"builtin", "verified"}));
  // Only the keys of the input count: "topic" with the value 1 maps to the path
  // "$.run.input.topic", and the value itself does not enter the definition.
  ASSERT_EQ(entry.input_map.size(), 2u);
  EXPECT_EQ(*entry.input_map.find("topic"), "$.run.input.topic");
  EXPECT_EQ(*entry.input_map.find("rows"), "$.run.input.rows");
  EXPECT_EQ(entry.metadata,
            run_json(R"({"source":"nuvra_builtin","trustBoundary":"nuvra_owned",)"
                     R"("domainPack":"data-analysis","executorId":"agent.task.run"})"));

  // A JSON string has no keys, so the input map stays empty and the definition is still built.
  auto page = build_agent_task_workflow("html.workflow.run", run_json("\"text\""));
  EXPECT_EQ(page.nodes[0].id, "html-entry");
  EXPECT_EQ(page.name, "Web Page");
  EXPECT_TRUE(page.nodes[0].input_map.empty());
  // A capability id without an entry of its own falls back to the web page workflow.
  EXPECT_EQ(build_agent_task_workflow("other", nullptr).nodes[0].id, "html-entry");
}

TEST(OneNodeWorkflows, ResearchReportGetsItsDeliveryAndPlanApproval) {
  SingleCapabilityWorkflowRequest request;
  request.domain_pack = "research";
  request.capability_id = "research.report.workflow";
  request.name = "Research";
  // The key is given twice and must end up as one mapping, hence the size of 1 below.
  request.input_keys = {"topic", "topic"};
  auto d = build_single_capability_workflow(request);
  ASSERT_EQ(d.nodes.size(), 2u);
  EXPECT_EQ(d.nodes[0].input_map.size(), 1u);
  EXPECT_EQ(d.nodes[1].id, "research-delivery");
  // The delivery node reads what the entry node produced, so this path has to contain the entry's
  // exact node id.
  EXPECT_EQ(*d.nodes[1].input_map.find("artifactPath"),
            "$.nodes.research-entry.output.previewPath");
  ASSERT_EQ(d.edges.size(), 1u);
  EXPECT_EQ(d.edges[0].id, "research-entry-to-delivery");
  EXPECT_EQ(d.edges[0].from_node_id, "research-entry");
  EXPECT_EQ(d.edges[0].priority, std::optional<std::uint32_t>(0));

  // Only the JSON boolean true switches the approval on; the string "true" leaves the policy as it
  // was.
  apply_research_plan_approval(d, run_json(R"({"requirePlanApproval":"true"})"));
  EXPECT_FALSE(d.nodes[0].policy.requires_approval);
  apply_research_plan_approval(d, run_json(R"({"requirePlanApproval":true})"));
  EXPECT_TRUE(d.nodes[0].policy.requires_approval);

  // The same flag on a video definition changes nothing, so a caller may pass other definitions
  // through this function.
  auto other = build_agent_task_workflow("video.production.run", nullptr);
  apply_research_plan_approval(other, run_json(R"({"requirePlanApproval":true})"));
  EXPECT_FALSE(other.nodes[0].policy.requires_approval);
  EXPECT_EQ(other.nodes[0].id, "video-production-entry");
}

}  // namespace
}  // namespace nuvra::domain::workflow
