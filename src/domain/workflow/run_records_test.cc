// The run, node run, approval, memory admission and run detail records: what absent keys
// become, what is refused, and what is written back.
#include "domain/workflow/run_records.h"

#include <gtest/gtest.h>

namespace nuvra::domain::workflow {
namespace {

const std::string kRunSnapshot =
    R"({"id":"wf","name":"n","version":1,"status":"active","trigger":{},"settings":{},)"
    R"("createdAt":"a","updatedAt":"b"})";
const std::string kRunSnapshotWritten =
    R"({"id":"wf","name":"n","version":1,"status":"active","trigger":{"type":"manual"},)"
    R"("inputSchema":null,"outputSchema":null,"settings":{"concurrency":4,)"
    R"("continueOnError":false,"maxRunTimeMs":1800000},"nodes":[],"edges":[],)"
    R"("createdAt":"a","updatedAt":"b"})";

std::string run_text(std::string_view extra) {
  return R"({"id":"r1","workflowId":"wf","workflowVersion":1,"startedAt":"t",)"
         R"("definitionSnapshot":)" +
         kRunSnapshot + std::string(extra) + "}";
}

std::string run_written(std::string_view status, std::string_view public_status) {
  return R"({"schemaVersion":1,"id":"r1","workflowId":"wf","companyId":null,"projectId":null,)"
         R"("inboxTaskId":null,"workflowVersion":1,"definitionSnapshot":)" +
         kRunSnapshotWritten + R"(,"status":")" + std::string(status) + R"(","publicStatus":")" +
         std::string(public_status) +
         R"(","input":null,"context":null,"startedAt":"t","finishedAt":null,"error":null})";
}

constexpr std::string_view kDiagnostic =
    R"({"scopeCount":3,"usedCount":1,"omittedCount":2,"conflictCount":0,"textRedactions":0,)"
    R"("blockedSensitiveCount":0,"selectionReasonCounts":{"b":1,"a":2}})";
constexpr std::string_view kDiagnosticWritten =
    R"({"scopeCount":3,"usedCount":1,"omittedCount":2,"selectionReasonCounts":{"a":2,"b":1},)"
    R"("freshnessCounts":{},"conflictCount":0,"sourceRefKinds":[],"textRedactions":0,)"
    R"("blockedSensitiveCount":0})";

struct RunShapeCase {
  std::string name;
  std::string record;
  std::string json;
  std::string outcome;  // written text, or "error: " and the error's beginning
};

template <class T>
std::string read_written(std::string_view text) {
  auto r = from_json_text<T>(text);
  return r ? to_json_text(*r) : "error: " + r.error().text();
}

std::string read_run_record(std::string_view record, std::string_view text) {
  if (record == "run") return read_written<WorkflowRun>(text);
  if (record == "node") return read_written<WorkflowRunNode>(text);
  if (record == "approval") return read_written<WorkflowApprovalRecord>(text);
  if (record == "diagnostic") return read_written<WorkflowMemoryAdmissionDiagnostic>(text);
  if (record == "detail") return read_written<WorkflowRunDetail>(text);
  if (record == "file") return read_written<WorkflowRunsFile>(text);
  ADD_FAILURE() << "no record " << record;
  return {};
}

class RunRecordShapes : public ::testing::TestWithParam<RunShapeCase> {};

TEST_P(RunRecordShapes, ReadAndWrittenBack) {
  const RunShapeCase& c = GetParam();
  const std::string got = read_run_record(c.record, c.json);
  if (c.outcome.starts_with("error: ")) {
    EXPECT_TRUE(got.starts_with(c.outcome)) << got;
  } else {
    EXPECT_EQ(got, c.outcome);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunRecordShapes,
    ::testing::Values(
        RunShapeCase{"run_without_status_words", "run", run_text(""), run_written("", "failed")},
        RunShapeCase{"run_input_null_kept", "run", run_text(R"(,"input":null,"context":null)"),
                     run_written("", "failed")},
        RunShapeCase{"run_keeps_its_words", "run",
                     run_text(R"(,"status":"queued","publicStatus":"pending")"),
                     run_written("queued", "pending")},
        RunShapeCase{"run_without_snapshot", "run",
                     R"({"id":"r1","workflowId":"wf","workflowVersion":1,"startedAt":"t"})",
                     "error: missing field `definitionSnapshot`"},
        RunShapeCase{"run_status_null", "run", run_text(R"(,"status":null)"),
                     "error: invalid type: null"},
        RunShapeCase{"run_version_negative", "run", run_text(R"(,"schemaVersion":-1)"),
                     "error: invalid value: "},
        RunShapeCase{"node_without_attempt", "node",
                     R"({"runId":"r1","nodeId":"a","status":"pending"})",
                     "error: missing field `attempt`"},
        RunShapeCase{"node_without_lists", "node",
                     R"({"runId":"r1","nodeId":"a","status":"pending","attempt":0})",
                     R"({"runId":"r1","nodeId":"a","status":"pending","attempt":0,)"
                     R"("inputResolved":null,"output":null,"artifacts":[],"logs":[],)"
                     R"("startedAt":null,"finishedAt":null,"error":null})"},
        RunShapeCase{"node_log_not_text", "node",
                     R"({"runId":"r1","nodeId":"a","status":"s","attempt":0,"logs":[1]})",
                     "error: invalid type: "},
        RunShapeCase{"approval_in_order", "approval",
                     R"({"operator":"me","decision":"approve","nodeId":"a","runId":"r1",)"
                     R"("createdAt":"t"})",
                     R"({"runId":"r1","nodeId":"a","decision":"approve","comment":null,)"
                     R"("operator":"me","createdAt":"t","approvalRoleId":null,)"
                     R"("approvalRoleTitle":null})"},
        RunShapeCase{"approval_without_operator", "approval",
                     R"({"runId":"r1","nodeId":"a","decision":"approve","createdAt":"t"})",
                     "error: missing field `operator`"},
        RunShapeCase{"diagnostic_sorted_without_text", "diagnostic", std::string(kDiagnostic),
                     std::string(kDiagnosticWritten)},
        RunShapeCase{"diagnostic_without_used_count", "diagnostic",
                     R"({"scopeCount":3,"omittedCount":2,"conflictCount":0,"textRedactions":0,)"
                     R"("blockedSensitiveCount":0})",
                     "error: missing field `usedCount`"},
        RunShapeCase{"detail_run_only", "detail", R"({"run":)" + run_text("") + "}",
                     R"({"schemaVersion":1,"run":)" + run_written("", "failed") +
                         R"(,"nodeRuns":[],"approvals":[]})"},
        RunShapeCase{"detail_memory_admission_null", "detail",
                     R"({"memoryAdmission":null,"run":)" + run_text("") + "}",
                     R"({"schemaVersion":1,"run":)" + run_written("", "failed") +
                         R"(,"nodeRuns":[],"approvals":[]})"},
        RunShapeCase{
            "detail_memory_admission_written", "detail",
            R"({"memoryAdmission":)" + std::string(kDiagnostic) + R"(,"run":)" + run_text("") + "}",
            R"({"schemaVersion":1,"run":)" + run_written("", "failed") +
                R"(,"nodeRuns":[],"approvals":[],"memoryAdmission":)" +
                std::string(kDiagnosticWritten) + "}"},
        RunShapeCase{"detail_memory_admission_without_used_count", "detail",
                     R"({"memoryAdmission":{"scopeCount":3,"omittedCount":2,"conflictCount":0,)"
                     R"("textRedactions":0,"blockedSensitiveCount":0},"run":)" +
                         run_text("") + "}",
                     "error: missing field `usedCount`"},
        RunShapeCase{"detail_without_run", "detail", R"({"nodeRuns":[],"approvals":[]})",
                     "error: missing field `run`"},
        RunShapeCase{"detail_node_runs_null", "detail",
                     R"({"nodeRuns":null,"run":)" + run_text("") + "}",
                     "error: invalid type: null"},
        RunShapeCase{"runs_file_run_without_snapshot", "file",
                     R"({"version":1,"runs":[{"run":{"id":"r1","workflowId":"wf",)"
                     R"("workflowVersion":1,"startedAt":"t"}}]})",
                     "error: missing field `definitionSnapshot`"},
        RunShapeCase{"runs_file_without_version", "file", R"({"runs":[]})",
                     "error: missing field `version`"}),
    [](const auto& info) { return info.param.name; });

TEST(WorkflowStatusMatches, TheStoredWordOrItsPublicWord) {
  struct Case {
    const char* status;
    const char* wanted;
    bool matches;
  };
  const Case cases[] = {
      {"success", "success", true},
      {"success", "completed", true},
      {"done", "completed", true},
      {"queued", "pending", true},
      {"waiting_approval", "paused", true},
      {"waiting_approval", "waiting_approval", true},
      {"canceled", "cancelled", true},
      {"partial_success", "partial_success", true},
      {"partial_success", "failed", true},
      {"partial_success", "completed", false},
      {"running", "completed", false},
      {"success", "Completed", false},
      {"success", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(workflow_status_matches(c.status, c.wanted), c.matches)
        << c.status << " / " << c.wanted;
  }
}

TEST(WorkflowRunMatchesRole, CompanyProjectAndTheContextsRoleDecide) {
  const auto run = [](std::optional<std::string> company, std::optional<std::string> project,
                      boost::json::value context) {
    WorkflowRun r;
    r.company_id = std::move(company);
    r.project_id = std::move(project);
    r.context = std::move(context);
    return r;
  };
  const boost::json::value role7 = boost::json::object{{"companyRoleId", " 7 "}};
  struct Case {
    WorkflowRun run;
    std::optional<std::string> project;
    bool matches;
  };
  const Case cases[] = {
      {run(" c1 ", std::nullopt, role7), std::nullopt, true},
      {run("", std::nullopt, role7), std::nullopt, false},
      {run(std::nullopt, std::nullopt, role7), std::nullopt, false},
      {run("c2", std::nullopt, role7), std::nullopt, false},
      {run("c1", "p1", role7), std::string("   "), true},
      {run("c1", " p1 ", role7), std::string(" p1"), true},
      {run("c1", "p2", role7), std::string("p1"), false},
      {run("c1", std::nullopt, role7), std::string("p1"), false},
      {run("c1", std::nullopt, boost::json::object{{"companyRoleId", 7}}), std::nullopt, false},
      {run("c1", std::nullopt, boost::json::array{}), std::nullopt, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(workflow_run_matches_role(cases[i].run, "7", "c1", cases[i].project),
              cases[i].matches)
        << i;
}

}  // namespace
}  // namespace nuvra::domain::workflow
