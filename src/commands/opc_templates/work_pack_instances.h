// Work Pack instances as the company page handles them: create one from a definition, list the
// tenant's instances and archive one, plus the two checks that other Work Pack bodies share (the
// personal Gmail follow-up scope and the definition's artifact contracts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/work_pack_instances.h"
#include "domain/workflow/workflow_records.h"
#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::opc_templates {

inline constexpr std::string_view kPersonalGmailFollowupWorkPackId =
    "nuvra.scenario.personal-gmail-followup";

struct OpcWorkPackInstanceCreateCommandInput {
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  boost::json::value work_pack;
  std::optional<std::vector<std::string>> selected_capability_ids;
  std::optional<boost::json::value> runtime_snapshot;
};
NUVRA_RECORD(OpcWorkPackInstanceCreateCommandInput, "OpcWorkPackInstanceCreateCommandInput",
             field("companyId", &T::company_id), field("projectId", &T::project_id),
             field("roleId", &T::role_id), field("workPack", &T::work_pack),
             field("selectedCapabilityIds", &T::selected_capability_ids),
             field("runtimeSnapshot", &T::runtime_snapshot))

struct WorkPackInstanceListCommandQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> status;
  std::optional<bool> include_archived;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(WorkPackInstanceListCommandQuery, "WorkPackInstanceListQuery",
             field("companyId", &T::company_id), field("projectId", &T::project_id),
             field("roleId", &T::role_id), field("status", &T::status),
             field("includeArchived", &T::include_archived), field("limit", &T::limit))

struct OpcWorkPackInstanceArchiveCommandInput {
  std::string id;
};
NUVRA_RECORD(OpcWorkPackInstanceArchiveCommandInput, "OpcWorkPackInstanceArchiveCommandInput",
             field("id", &T::id))

// Only the personal Gmail follow-up pack is checked (its id compared trimmed): it needs an
// explicit project and role ("personal_scope_explicit_project_and_role_required"), a role that
// is a personal agent of that project, and the project's own company as the given company
// ("personal_scope_company_mismatch"). Every other id passes without a read.
Status check_personal_work_pack_scope(std::string_view work_pack_id,
                                      const std::optional<std::string>& company_id,
                                      const std::optional<std::string>& project_id,
                                      const std::optional<std::string>& role_id);

// Every required artifact contract must be named by some flow node's output metadata
// ("artifactContractId" or "artifactContractIds").
Status check_definition_artifact_contracts(const boost::json::value& definition);

struct OpcWorkPackInstanceUpdateDefinitionCommandInput {
  std::string instance_id;
  boost::json::value work_pack;
  std::optional<std::vector<std::string>> selected_capability_ids;
  std::optional<boost::json::value> runtime_snapshot;
  std::optional<boost::json::value> review_json;
  // The definition's own text when it names a key twice, for its draft's record to refuse the
  // key the parsed value kept once.
  std::optional<std::string> work_pack_text;
};
NUVRA_RECORD(OpcWorkPackInstanceUpdateDefinitionCommandInput,
             "OpcWorkPackInstanceUpdateDefinitionCommandInput",
             field("instanceId", &T::instance_id), field("workPack", &T::work_pack),
             field("selectedCapabilityIds", &T::selected_capability_ids),
             field("runtimeSnapshot", &T::runtime_snapshot), field("reviewJson", &T::review_json),
             field("workPackText", &T::work_pack_text).skip())

// The "workflowDraft" of the document's first flow, decoded: "Work Pack missing executable
// workflow draft" without one, "Work Pack workflow draft is invalid: " and the reader's text.
// Given the document's text (one that names a key twice), the draft is read from its own text
// there, so that its record refuses a key given twice.
Result<domain::workflow::WorkflowDefinitionDraft> executable_workflow_draft(
    const boost::json::value& work_pack, const std::optional<std::string>& text = std::nullopt);

// A new definition for an instance without an active run, saved only when it reads as ready.
Result<domain::company::WorkPackInstance> update_work_pack_instance_definition_command(
    const OpcWorkPackInstanceUpdateDefinitionCommandInput& input);

// The three command bodies.
Result<domain::company::WorkPackInstance> create_work_pack_instance_command(
    const OpcWorkPackInstanceCreateCommandInput& input);
Result<std::vector<domain::company::WorkPackInstance>> list_work_pack_instances_command(
    const std::optional<WorkPackInstanceListCommandQuery>& query);
Result<domain::company::WorkPackInstance> archive_work_pack_instance_command(
    const OpcWorkPackInstanceArchiveCommandInput& input);

Status register_work_pack_instance_commands(invoke::CommandTable& table);
// The family "opc_templates": `opc_work_pack_instance_create`, `opc_work_pack_instance_list`,
// `opc_work_pack_instance_archive` and `opc_work_pack_instance_assign`; no managed state.
invoke::CommandFamily opc_template_command_family();

}  // namespace nuvra::commands::opc_templates
