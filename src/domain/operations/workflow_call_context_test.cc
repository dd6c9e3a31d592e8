/*
 * Checks the exact JSON text of workflow call contexts. Each case in the table is converted to an
 * object and passed through the JSON writer, and the result is compared as a whole string, so a
 * missing, surplus or misplaced member fails it. The cases run from an empty context to a full
 * one, with nulls, empty objects and extra members in between.
 */
#include "domain/operations/workflow_call_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "utils/json_writer.h"

namespace nuvra::domain::operations {
namespace {

namespace bj = boost::json;

TEST(WorkflowCallContextTest, PresentMembersOnlyInByteOrderWithExtrasMerged) {
  struct Case {
    std::string name;
    WorkflowCallContext context;
    std::string json;
  };
  WorkflowCallContext full;
  full.source = "workflow";
  full.workflow_id = "wf-1";
  full.workflow_run_id = "run-1";
  full.node_id = "n1";
  full.node_type = "vision";
  full.input_map = bj::object{{"image", "$.a"}};
  // Keys given out of order, to show that nested objects are sorted too.
  full.policy = bj::object{{"b", 1}, {"a", 2}};
  full.started_by = "user";
  full.started_at = "2026-01-01T00:00:00+00:00";
  full.failure_stage = "prepare";
  full.connection_route_id = "route";
  full.connector_id = "conn";
  full.grant_id = "grant";
  full.resource_id = "res";

  WorkflowCallContext sparse;
  sparse.workflow_run_id = "run-2";
  sparse.policy = nullptr;  // present, and null
  // An empty object is a value as well, so it is written as {} and not dropped.
  sparse.input_map = bj::object{};

  WorkflowCallContext with_extra;
  with_extra.node_id = "n2";
  with_extra.source = "schedule";
  // Out of order again, and "source" collides with the member set above: the extra value must win
  // and appear once.
  with_extra.extra = bj::object{{"zeta", true}, {"attempt", 2}, {"source", "override"}};

  const std::vector<Case> cases = {
      {"nothing", WorkflowCallContext{}, "{}"},
      {"every member", full,
       R"({"connectionRouteId":"route","connectorId":"conn","failureStage":"prepare",)"
       R"("grantId":"grant","inputMap":{"image":"$.a"},"nodeId":"n1","nodeType":"vision",)"
       R"("policy":{"a":2,"b":1},"resourceId":"res","source":"workflow",)"
       R"("startedAt":"2026-01-01T00:00:00+00:00","startedBy":"user","workflowId":"wf-1",)"
       R"("workflowRunId":"run-1"})"},
      {"some members", sparse, R"({"inputMap":{},"policy":null,"workflowRunId":"run-2"})"},
      {"extra members", with_extra,
       R"({"attempt":2,"nodeId":"n2","source":"override","zeta":true})"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since all cases share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::write(workflow_call_context_json(c.context)), c.json);
  }
}

}  // namespace
}  // namespace nuvra::domain::operations
