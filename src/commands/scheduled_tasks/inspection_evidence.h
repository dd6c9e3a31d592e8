// The proof a scheduled run gives before its result goes out through a channel: the evidence
// its outcome names (a chat run, a workflow run or a Work Pack run) checked against the stores
// that own it, and the fixed inspection text, summary and hashed reference that are sent and
// recorded in its place. Reads only; every lookup opens its own connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "domain/loop_contract/loop_contract.h"
#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/task_records.h"
#include "utils/error.h"

namespace nuvra::domain::workflow {
struct WorkflowRunDetail;
}

namespace nuvra::commands::scheduled_tasks {

inline constexpr std::string_view kInspectionVerificationFailed =
    "scheduled_inspection_verification_failed";
inline constexpr std::string_view kInspectionEvidenceMissing =
    "scheduled_inspection_evidence_missing";
inline constexpr std::string_view kInspectionEvidenceInvalid =
    "scheduled_inspection_evidence_invalid";
inline constexpr std::string_view kInspectionEvidenceIncomplete =
    "scheduled_inspection_evidence_incomplete";
inline constexpr std::string_view kInspectionBudgetUsageMissing =
    "scheduled_inspection_budget_usage_missing";

struct ScheduledInspectionExpectation {
  std::string status;
  std::optional<std::string> evidence_kind;
  std::optional<std::string> evidence_id;
  std::optional<std::string> expected_chat_run_id;
  std::optional<std::string> expected_thread_id;
  std::optional<std::string> expected_workflow_id;
  std::optional<std::string> expected_work_pack_instance_id;
  std::optional<std::string> task_id;
  std::optional<std::string> run_id;
  bool tokens_required = false;
  bool cost_required = false;
};

struct InspectionUsage {
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::uint64_t> cost_micros;
};

struct ScheduledInspectionEvidence {
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::uint64_t> cost_micros;
  std::string summary_text;
  std::optional<domain::loop_contract::LoopEvidenceRef> evidence_ref;
  boost::json::value inspection_summary;
};

// The five fixed lines joined by line feeds, and the four-member summary.
std::string inspection_summary_text();
boost::json::value inspection_summary_json();

ScheduledInspectionExpectation build_inspection_expectation(
    const domain::scheduled_tasks::ScheduledTask& task,
    const domain::scheduled_tasks::ScheduledTaskRun& run,
    const domain::scheduled_tasks::ScheduledTaskExecutionOutcome& outcome);

Result<ScheduledInspectionEvidence> verify_scheduled_inspection_evidence(
    const domain::scheduled_tasks::ScheduledTask& task,
    const domain::scheduled_tasks::ScheduledTaskRun& run,
    const domain::scheduled_tasks::ScheduledTaskExecutionOutcome& outcome);

// The contract id of one manifest artifact: the first of "artifactContractId" and "contractId"
// that is a string, trimmed; none when that one is blank.
std::optional<std::string> artifact_contract_id(const boost::json::value& artifact);

// Every contract has an artifact of that contract whose path ("localPath", "absolutePath",
// "path" or "uri") names a regular file of at least one byte; false without an array.
bool artifacts_cover_contracts(const boost::json::array* artifacts,
                               const std::set<std::string>& contracts);

// True for the four codes a verifier may re-plan on ("incomplete" is not one of them).
bool is_inspection_failure_code(std::optional<std::string_view> code);

// The outputs a workflow run's nodes registered: (artifact contract id, canonical file path)
// in node order, unresolvable files left out. The Work Pack templates own this computation and
// every program that runs scheduled tasks installs it; without it (a test of this library) the
// node runs' own artifacts of nodes that name a contract are used.
using RegisteredWorkflowOutput = std::pair<std::string, std::filesystem::path>;
using RegisteredWorkflowIo = std::function<std::vector<RegisteredWorkflowOutput>(
    const domain::workflow::WorkflowRunDetail&)>;
void install_registered_workflow_io(RegisteredWorkflowIo recompute);
std::vector<RegisteredWorkflowOutput> recompute_registered_workflow_io(
    const domain::workflow::WorkflowRunDetail& detail);

// The usage pair of a finished workflow run (0 and 0), or "incomplete".
Result<InspectionUsage> summarize_workflow_run_evidence(
    const domain::workflow::WorkflowRunDetail& detail);

}  // namespace nuvra::commands::scheduled_tasks
