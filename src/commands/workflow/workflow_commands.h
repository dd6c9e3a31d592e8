// The workflow definition commands: get, create, update, delete and validate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "domain/workflow/workflow_records.h"
#include "domain/workflow/workflow_validation.h"
#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "invoke/invocation.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::workflow {

struct WorkflowSummaryView {
  std::string id;
  std::string name;
  std::uint32_t version = 0;
  std::string status;
  std::string updated_at;
  std::optional<std::uint32_t> bound_role_count;
};
NUVRA_RECORD(WorkflowSummaryView, "WorkflowSummaryView", field("id", &T::id),
             field("name", &T::name), field("version", &T::version), field("status", &T::status),
             field("updatedAt", &T::updated_at), field("boundRoleCount", &T::bound_role_count));

struct WorkflowDetailView {
  WorkflowSummaryView summary;
  domain::workflow::WorkflowDefinition definition;
};
NUVRA_RECORD(WorkflowDetailView, "WorkflowDetailView", field("summary", &T::summary),
             field("definition", &T::definition));

struct WorkflowCreated {
  std::string id;
};
NUVRA_RECORD(WorkflowCreated, "WorkflowCreated", field("id", &T::id));

WorkflowSummaryView workflow_summary_of_definition(
    const domain::workflow::WorkflowDefinition& definition);

// The draft argument `key` of a command: read as any record argument is, and refused as well
// when a live-artifact node keeps a source descriptor in its metadata that names a key twice in
// the argument's text (the draft is stored as parsed, which kept only the last value).
struct WorkflowDraftArg {
  using type = domain::workflow::WorkflowDefinitionDraft;
  std::string_view key;
  Result<type> read(const invoke::Invocation& invocation) const;
  static type&& pass(type& value) { return std::move(value); }
};
inline WorkflowDraftArg workflow_draft_arg(std::string_view key) { return {key}; }

// The draft checked as a definition of version 1 against the installed validation services.
domain::workflow::WorkflowValidationResult validate_workflow_draft(
    const domain::workflow::WorkflowDefinitionDraft& draft);
domain::workflow::WorkflowDefinitionDraft workflow_draft_with_agent_step_timeouts(
    domain::workflow::WorkflowDefinitionDraft draft);

Result<WorkflowDetailView> workflow_get(const std::string& workflow_id);
Result<WorkflowCreated> workflow_create(const domain::workflow::WorkflowDefinitionDraft& payload);
Result<bool> workflow_update(const std::string& workflow_id,
                             const domain::workflow::WorkflowDefinitionDraft& payload,
                             std::uint32_t expected_version);
Result<bool> workflow_delete(const std::string& workflow_id);

Status register_workflow_commands(invoke::CommandTable& table);
// The family "workflow": the commands above; no managed state.
invoke::CommandFamily workflow_command_family();

}  // namespace nuvra::commands::workflow
