// Bringing a Work Pack run up to date with its workflow run: the manifest, the external-effect
// gate checked against the ledger's receipts, the Project Delivery and the deliverable of a
// completed run, then the run, its instance and its Inbox task settled together.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "commands/opc_templates/work_pack_run.h"
#include "domain/company/work_pack_runs.h"
#include "domain/workflow/run_records.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::opc_templates {

// {required, verified, status, reasonCode, summary, redaction}.
boost::json::object external_effect_gate(bool required, bool verified);

// A succeeded step receipt of the workflow run with an external reference that is not a
// retry-safe read; a connector-action reference counts only for a succeeded workflow write of
// the same node.
Result<bool> has_authoritative_external_effect_receipt(std::string_view workflow_run_id);

// `run` is the Work Pack run as the caller last read it.
Result<WorkPackRunResult> sync_work_pack_run(std::string_view tenant_id, std::string_view user_id,
                                             const domain::company::WorkPackInstanceRun& run,
                                             const domain::workflow::WorkflowRunDetail& workflow_run);

struct OpcWorkPackInstanceSyncRunCommandInput {
  std::optional<std::string> run_id;
  std::optional<std::string> workflow_run_id;
  std::optional<boost::json::value> client_review;
};
NUVRA_RECORD(OpcWorkPackInstanceSyncRunCommandInput, "OpcWorkPackInstanceSyncRunCommandInput",
             field("runId", &T::run_id), field("workflowRunId", &T::workflow_run_id),
             field("reviewJson", &T::client_review))

// The run by id (else by workflow run id), the client's review recorded first, then the sync.
// Callers hold the settlement write lock.
Result<WorkPackRunResult> sync_work_pack_run_entry(const OpcWorkPackInstanceSyncRunCommandInput& input);

// The sync job's body: refused in read-only mode under "opc.work_pack.instance.sync_run", then
// the sync under the settlement write lock beside app.db.
Result<WorkPackRunResult> sync_work_pack_run_guarded(
    const OpcWorkPackInstanceSyncRunCommandInput& input);

struct OpcWorkPackInstanceCancelRunCommandInput {
  std::string instance_id;
};
NUVRA_RECORD(OpcWorkPackInstanceCancelRunCommandInput, "OpcWorkPackInstanceCancelRunCommandInput",
             field("instanceId", &T::instance_id))

// `opc_work_pack_instance_sync_run` and `opc_work_pack_instance_cancel_run`: the cancel finds
// the newest active run, cancels its workflow run and then syncs the run, three separate jobs
// with no lock across them.
Status register_work_pack_sync_command(invoke::CommandTable& table);

}  // namespace nuvra::commands::opc_templates
