// The background settlement pass's rules for Work Pack runs: a run is due when its workflow run
// has moved on from what the run shows, and it is settled by the same sync as the command's.
#pragma once

#include "domain/scheduled_tasks/work_pack_settlement.h"

namespace nuvra::commands::opc_templates {

class WorkPackSyncSettlementServices : public domain::scheduled_tasks::WorkPackSettlementServices {
 public:
  Result<bool> is_due_for_settlement(
      const domain::scheduled_tasks::WorkPackInstanceRunRow& row) const override;
  Result<std::optional<boost::json::value>> load_workflow_run(
      std::string_view workflow_run_id) const override;
  Result<std::pair<domain::scheduled_tasks::WorkPackInstanceRunRow, boost::json::value>>
  settle_work_pack_run(const domain::scheduled_tasks::WorkPackInstanceRunRow& row,
                       const boost::json::value& workflow_run) const override;
  Result<boost::json::value> settle_work_pack_run_by_request(
      const boost::json::value& request) const override;
  Status project_outcome_to_scheduled_task_run(
      const domain::scheduled_tasks::WorkPackOutcomeHandoff& h) const override;
};

// One object for the life of the process.
const WorkPackSyncSettlementServices& work_pack_sync_settlement_services();

}  // namespace nuvra::commands::opc_templates
