// Company setup draft commands.
#include "commands/projects/setup_draft_commands.h"

#include <cstdint>
#include <optional>
#include <string>

#include "commands/skills/skill_listing.h"
#include "domain/company/company_bootstrap_receipt.h"
#include "domain/company/setup_draft_instantiation.h"
#include "domain/workflow/definitions_store.h"
#include "invoke/handler_frame.h"
#include "storage/read_only_guard.h"

namespace nuvra::commands::projects {

namespace co = domain::company;
using invoke::add_blocking_command;
using invoke::json_arg;

// Puts the company setup draft operations on the command table and gathers the workflow and skill
// ids that drafts are checked against. The handlers are thin: they take decoded JSON arguments,
// and those that create, change or instantiate a draft pass the read-only guard before they call
// into the company domain. The catalogue loader is handed to that domain code as a function
// instead of being run here. Its two lists are read independently, so a failure to list workflows
// still leaves the skill ids filled in.
co::SetupCatalogue load_setup_catalogue() {
  co::SetupCatalogue catalogue;
  if (auto definitions = domain::workflow::list_workflow_definitions_sorted()) {
    for (const auto& d : *definitions) catalogue.workflow_ids.insert(d.id);
  }
  if (auto skills = skills::list_all_skills()) {
    for (const auto& s : *skills) catalogue.skill_ids.insert(s.id);
  }
  return catalogue;
}

Status register_setup_draft_commands(invoke::CommandTable& table) {
  // A failed registration returns at once, so the commands further down are then not added.
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_company_create_setup_draft",
      [](std::string company_id) -> Result<co::CompanySetupDraft> {
        // The guard runs before the domain call, so a refused request creates no draft. Its dotted
        // operation name is a separate string from the command name, and a new writing command
        // needs both.
        NUVRA_TRY(storage::guard_read_only_write("opc.company.create_setup_draft"));
        return co::create_company_setup_draft(company_id);
      },
      json_arg<std::string>("companyId")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_company_validate_setup_draft",
      [](std::string draft_id) {
        // The loader is passed without being called: registration lists nothing, and the ids are
        // read when the callee runs it, not when the program starts.
        return co::validate_company_setup_payload(draft_id, load_setup_catalogue);
      },
      json_arg<std::string>("draftId")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_company_setup_draft_replace_reference",
      [](std::string draft_id, std::string kind, std::string old_ref, std::string new_ref,
         std::optional<std::string> new_name) -> Result<co::CompanySetupDraft> {
        NUVRA_TRY(storage::guard_read_only_write("opc.company_setup_draft.replace_reference"));
        // The references are neighbouring strings, so swapping old_ref and new_ref here or in the
        // JSON list below would still compile and reverse the replacement.
        return co::replace_setup_draft_reference(draft_id, kind, old_ref, new_ref, new_name,
                                                 load_setup_catalogue);
      },
      json_arg<std::string>("draftId"), json_arg<std::string>("kind"),
      json_arg<std::string>("oldRef"), json_arg<std::string>("newRef"),
      json_arg<std::optional<std::string>>("newName")));
  // The JSON name is bindingIndex while the parameter is called index; position alone links them,
  // so renaming either one changes nothing for the other.
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_company_setup_draft_update_binding",
      [](std::string draft_id, std::uint64_t index, std::string workflow_id,
         std::string status) -> Result<co::CompanySetupDraft> {
        NUVRA_TRY(storage::guard_read_only_write("opc.company_setup_draft.update_binding"));
        return co::update_setup_draft_binding(draft_id, index, workflow_id, status,
                                              load_setup_catalogue);
      },
      json_arg<std::string>("draftId"), json_arg<std::uint64_t>("bindingIndex"),
      json_arg<std::string>("workflowId"), json_arg<std::string>("status")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_company_setup_draft_update_assignment",
      [](std::string draft_id, std::uint64_t index, std::string target_ref, std::string target_name,
         std::string status) -> Result<co::CompanySetupDraft> {
        NUVRA_TRY(storage::guard_read_only_write("opc.company_setup_draft.update_assignment"));
        // An assignment takes a target name besides its target reference, where the binding
        // command above takes only a workflow id and a status.
        return co::update_setup_draft_assignment(draft_id, index, target_ref, target_name, status,
                                                 load_setup_catalogue);
      },
      json_arg<std::string>("draftId"), json_arg<std::uint64_t>("assignmentIndex"),
      json_arg<std::string>("targetRef"), json_arg<std::string>("targetName"),
      json_arg<std::string>("status")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_company_instantiate_setup_draft",
      [](std::string draft_id, std::optional<co::CompanySetupInstantiateInput> input)
          -> Result<co::CompanySetupInstantiateResult> {
        NUVRA_TRY(storage::guard_read_only_write("opc.company.instantiate_setup_draft"));
        // An absent input reaches the callee as an empty optional; no default is filled in here.
        return co::instantiate_company_setup_draft(draft_id, input, load_setup_catalogue);
      },
      json_arg<std::string>("draftId"),
      json_arg<std::optional<co::CompanySetupInstantiateInput>>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_get_company_bootstrap_receipt",
      [](std::string company_id) { return co::get_company_bootstrap_receipt(company_id); },
      json_arg<std::string>("companyId")));
  // Unlike the other commands here, this one goes through add_blocking_command, which takes a
  // second name; both are the same text.
  NUVRA_TRY(add_blocking_command(
      table, "opc_company_setup_draft_list", "opc_company_setup_draft_list",
      [](std::optional<co::CompanySetupDraftListQuery> query) {
        return co::list_company_setup_drafts_for_local_tenant(query);
      },
      json_arg<std::optional<co::CompanySetupDraftListQuery>>("query")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_company_setup_draft_get",
      [](std::string id) { return co::get_company_setup_draft_for_local_tenant(id); },
      json_arg<std::string>("id")));
  return ok();
}

}  // namespace nuvra::commands::projects
