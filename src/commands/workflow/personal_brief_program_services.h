// The Work Pack instance a workflow run belongs to, as this program's private brief sees it, and
// the brief's execution services with the personal agents.
#pragma once

#include "commands/workflow/personal_brief_execution.h"
#include "commands/workflow/personal_brief_freeze.h"

namespace nuvra::commands::workflow {

class ProgramBriefWorkPackServices : public BriefWorkPackServices {
 public:
  Result<std::optional<BriefWorkPackInstance>> work_pack_instance_for_run(
      storage::Connection& c, std::string_view workflow_run_id) const override;
};
const BriefWorkPackServices& program_brief_work_pack_services();

// The Work Pack instances above and the personal agents.
BriefExecutionServices program_brief_execution_services();

}  // namespace nuvra::commands::workflow
