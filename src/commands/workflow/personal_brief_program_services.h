// The personal agents and Work Pack instances as this program's private brief sees them: the
// role scope and session of the company roles, the brief's projection summary from its files,
// and the Work Pack instance a workflow run belongs to.
#pragma once

#include <filesystem>

#include "commands/workflow/personal_brief_execution.h"
#include "commands/workflow/personal_brief_freeze.h"

namespace nuvra::commands::workflow {

class ProgramPersonalAgentServices : public PersonalAgentServices {
 public:
  // A brief run starts work: the scope is checked for that action.
  Status check_personal_agent_role_scope(storage::Connection& c,
                                         const std::optional<std::string>& project_id,
                                         const std::optional<std::string>& role_id,
                                         bool personal_agent_required) const override;
  Result<std::string> get_personal_agent_session(std::string_view project_id,
                                                 std::string_view role_id) const override;
  Result<boost::json::object> read_personal_brief_projection_summary(
      const std::filesystem::path& manifest_path) const override;
};
const PersonalAgentServices& program_personal_agent_services();

class ProgramBriefWorkPackServices : public BriefWorkPackServices {
 public:
  Result<std::optional<BriefWorkPackInstance>> work_pack_instance_for_run(
      storage::Connection& c, std::string_view workflow_run_id) const override;
};
const BriefWorkPackServices& program_brief_work_pack_services();

// Both of the above.
BriefExecutionServices program_brief_execution_services();

}  // namespace nuvra::commands::workflow
