// Starting a Work Pack instance: one queued workflow run of its assigned workflow, tracked by a
// Work Pack run with its own execution run and Inbox task. A scheduled start names the
// scheduled run that owns it and is repeatable: the same owner always meets the same run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/work_pack_instances.h"
#include "domain/company/work_pack_runs.h"
#include "domain/execution_ledger/ledger_model.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::opc_templates {

struct OpcWorkPackInstanceRunCommandInput {
  std::string id;
  std::optional<std::string> title;
  std::string body;
  std::optional<std::string> priority;
};
NUVRA_RECORD(OpcWorkPackInstanceRunCommandInput, "OpcWorkPackInstanceRunCommandInput",
             field("id", &T::id), field("title", &T::title), field("body", &T::body),
             field("priority", &T::priority))

// Also takes the four values as an array, in the record's order.
Result<OpcWorkPackInstanceRunCommandInput> read_work_pack_run_input(const boost::json::value& v);

// What the run start (and the run sync) answer.
struct WorkPackRunResult {
  std::int64_t schema_version = 1;
  domain::company::WorkPackInstance instance;
  domain::company::WorkPackInstanceRun run;
  std::string workflow_run_id;
  std::optional<std::string> inbox_task_id;
  std::optional<std::string> deliverable_id;
  std::optional<boost::json::value> artifact_manifest;
};
NUVRA_RECORD(WorkPackRunResult, "WorkPackRunResult", field("schemaVersion", &T::schema_version),
             field("instance", &T::instance), field("run", &T::run),
             field("workflowRunId", &T::workflow_run_id), field("inboxTaskId", &T::inbox_task_id),
             field("deliverableId", &T::deliverable_id),
             field("artifactManifest", &T::artifact_manifest))

// The answer for the instance and the run as given, with the run's own ids and manifest.
WorkPackRunResult make_work_pack_run_result(domain::company::WorkPackInstance instance,
                                            domain::company::WorkPackInstanceRun run);

inline constexpr std::string_view kWorkPackActiveRunStatuses[] = {
    "queued", "paused", "claimed", "running", "waiting_retry", "waiting_approval",
    "reconcile_required"};

// (run id, workflow run id). With a scheduled owner both derive from sha256(instance ":" owner),
// so a repeated start finds its run; without, a new UUID and a new workflow run id.
std::pair<std::string, std::string> derive_work_pack_run_identity(
    std::string_view instance_id, const std::optional<std::string>& scheduled_owner);

// The first run, in the given order, whose status blocks a new start.
const domain::company::WorkPackInstanceRun* find_active_work_pack_run(
    const std::vector<domain::company::WorkPackInstanceRun>& runs);

// The workflow run's input: the task, its parsed form, the intake and the instance's snapshot,
// with the intake's members flattened onto the top level last.
boost::json::value build_work_pack_workflow_input(
    const domain::company::WorkPackInstance& instance, std::string_view body,
    const std::optional<std::string>& source_revision_id);

// The run's execution run, created when the run has none, checked against the instance, the
// run and the scheduled owner.
Result<domain::execution_ledger::ExecutionRunRecord> ensure_work_pack_run_execution(
    const domain::company::WorkPackInstance& instance,
    const domain::company::WorkPackInstanceRun& run,
    const std::optional<std::string>& scheduled_owner);

Result<WorkPackRunResult> run_work_pack_instance(
    const OpcWorkPackInstanceRunCommandInput& input,
    const std::optional<std::string>& scheduled_owner = std::nullopt);

struct OpcWorkPackInstanceRunListCommandInput {
  std::string instance_id;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(OpcWorkPackInstanceRunListCommandInput, "OpcWorkPackInstanceRunListCommandInput",
             field("instanceId", &T::instance_id), field("limit", &T::limit))

// Absent 20, 0 counts as 1, at most 100.
std::size_t effective_run_list_limit(std::optional<std::uint32_t> limit);

// The instance's runs, newest update first, up to the limit; an unknown instance fails even
// though it has no runs. Writes nothing.
Result<std::vector<domain::company::WorkPackInstanceRun>> list_work_pack_instance_run_page(
    const OpcWorkPackInstanceRunListCommandInput& input);

// `opc_work_pack_instance_run` and `opc_work_pack_instance_run_list`.
Status register_work_pack_run_command(invoke::CommandTable& table);

}  // namespace nuvra::commands::opc_templates
