/*
 * Implements the commands that create, list, archive and edit work pack instances, and registers
 * them together with the related run, sync, reuse, upgrade and assignment commands. The writing
 * commands here first pass the read-only guard, then resolve the local tenant, validate, and hand
 * one filled record to the company store as their last step. Editing has the longest chain: no
 * active run, personal scope, decodable draft, artifact contracts and readiness must all hold
 * before the row is written. Nothing is cached between calls; the stored instance is the only
 * shared state.
 */
#include "commands/opc_templates/work_pack_instances.h"
#include "commands/opc_templates/work_pack_reuse.h"
#include "commands/opc_templates/work_pack_run.h"
#include "commands/opc_templates/work_pack_sync.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json.hpp>

#include "commands/connectors/work_pack_guards.h"
#include "commands/opc_templates/work_pack_assignment.h"
#include "commands/opc_templates/work_pack_readiness.h"
#include "commands/opc_templates/work_pack_role_assignment.h"
#include "commands/opc_templates/work_pack_upgrade.h"
#include "domain/company/companies_projects.h"
#include "domain/company/company_service.h"
#include "domain/company/personal_agent_scope.h"
#include "domain/loop_contract/loop_contract.h"
#include "invoke/args.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "utils/json_members.h"
#include "utils/text.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace company = domain::company;

// A string member, trimmed; absent when missing, not a string or blank.
std::optional<std::string> trimmed_member(const bj::value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const bj::value* v = object.as_object().if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return trimmed_non_blank_owned(std::string_view(v->as_string()));
}

// A blank id counts as not given, so the defaults apply to it. An id that passes is used as it
// stands, without trimming.
bool given(const std::optional<std::string>& text) { return text && !is_blank(*text); }

// A node may name one contract, a list of them, or both; all end up in the same set, so repeats do
// no harm. Ids are trimmed, and blank or non-string ones are skipped rather than reported.
void collect_contract_ids(const bj::value& metadata, std::set<std::string>& out) {
  if (!metadata.is_object()) return;
  const bj::object& m = metadata.as_object();
  auto keep = [&](const bj::value& v) {
    if (!v.is_string()) return;
    std::string_view id = trim(std::string_view(v.as_string()));
    if (!id.empty()) out.emplace(id);
  };
  if (const bj::value* one = m.if_contains("artifactContractId")) keep(*one);
  if (const bj::value* many = m.if_contains("artifactContractIds"); many && many->is_array()) {
    for (const bj::value& v : many->as_array()) keep(v);
  }
}

// The pointer refers into the given document and is valid only as long as that document is alive
// and unchanged.
const bj::array* array_member(const bj::value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const bj::value* v = object.as_object().if_contains(key);
  return v != nullptr && v->is_array() ? &v->as_array() : nullptr;
}

}  // namespace

// Applies to a single pack id, compared after trimming; other packs pass at once without opening
// the database. For that pack, project and role must be given explicitly, the role must pass the
// scope check for managing scheduled tasks, and the company must be the one that owns the project.
// An absent company id fails like a wrong one.
Status check_personal_work_pack_scope(std::string_view work_pack_id,
                                      const std::optional<std::string>& company_id,
                                      const std::optional<std::string>& project_id,
                                      const std::optional<std::string>& role_id) {
  if (trim(work_pack_id) != kPersonalGmailFollowupWorkPackId) return ok();
  if (!project_id || !role_id) return fail("personal_scope_explicit_project_and_role_required");
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY(company::check_personal_agent_role_scope(c, *project_id, *role_id,
                                                     company::MemberAction::kManageScheduledTask));
  NUVRA_TRY_LET(company::Project project, company::get_active_project(c, *project_id));
  if (!company_id || *company_id != project.company_id) {
    return fail("personal_scope_company_mismatch");
  }
  return ok();
}

// Collects the contract ids named in node metadata over all flows, not just the first, and
// requires each declared contract to be among them. If a definition declares "rows" and "report"
// but its nodes name only "rows", it is refused. Ids that nodes name without a declaration are
// ignored, and a definition that declares none passes without a look at its flows.
Status check_definition_artifact_contracts(const bj::value& definition) {
  const std::set<std::string> required =
      domain::loop_contract::parse_artifact_contracts(definition);
  if (required.empty()) return ok();
  std::set<std::string> referenced;
  if (const bj::array* flows = array_member(definition, "flows")) {
    for (const bj::value& flow : *flows) {
      if (!flow.is_object()) continue;
      const bj::value* draft = flow.as_object().if_contains("workflowDraft");
      if (draft == nullptr) continue;
      const bj::array* nodes = array_member(*draft, "nodes");
      if (nodes == nullptr) continue;
      for (const bj::value& node : *nodes) {
        if (!node.is_object()) continue;
        if (const bj::value* metadata = node.as_object().if_contains("metadata")) {
          collect_contract_ids(*metadata, referenced);
        }
      }
    }
  }
  for (const std::string& id : required) {
    if (!referenced.contains(id)) {
      return fail("Required artifact contract is not referenced by any flow output metadata.");
    }
  }
  return ok();
}

Result<company::WorkPackInstance> create_work_pack_instance_command(
    const OpcWorkPackInstanceCreateCommandInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("opc.work_pack.instance.create"));
  // Stays empty when the pack has no string id. The scope check then lets it through, and the
  // missing id is refused further down.
  std::string scope_id;
  if (input.work_pack.is_object()) {
    const bj::value* id = input.work_pack.as_object().if_contains("id");
    if (id != nullptr && id->is_string()) scope_id = std::string(id->as_string());
  }
  // The scope sees the ids as given, before any default fills them in.
  NUVRA_TRY(
      check_personal_work_pack_scope(scope_id, input.company_id, input.project_id, input.role_id));
  NUVRA_TRY_LET(company::LocalTenantContext context, company::resolve_local_tenant_context());

  std::string company_id;
  // The company has to be settled before the project, because a default project is made inside
  // that company.
  if (given(input.company_id)) {
    company_id = *input.company_id;
  } else {
    NUVRA_TRY_LET(company::Company made,
                  company::ensure_default_company(context.tenant_id, context.owner_user_id));
    company_id = made.id;
  }
  std::string project_id;
  if (given(input.project_id)) {
    project_id = *input.project_id;
  } else {
    NUVRA_TRY_LET(company::Project made, company::ensure_default_project(
                                             context.tenant_id, company_id, context.owner_user_id));
    project_id = made.id;
  }
  // Without a given role the project's owner role is used. A project that cannot be loaded is no
  // error here: the role simply stays absent.
  std::optional<std::string> role_id;
  if (given(input.role_id)) {
    role_id = *input.role_id;
  } else if (auto project = company::get_active_project(project_id); project) {
    role_id = project->owner_role_id;
  }

  std::optional<std::string> work_pack_id = trimmed_member(input.work_pack, "id");
  if (!work_pack_id) return fail("Work Pack missing id");
  std::optional<std::string> title = trimmed_member(input.work_pack, "title");

  company::WorkPackInstanceCreate create;
  create.tenant_id = context.tenant_id;
  create.company_id = company_id;
  create.project_id = project_id;
  create.role_id = role_id;
  create.work_pack_id = *work_pack_id;
  // The title falls back to the trimmed pack id, so a pack "pack.csv" with a blank title is listed
  // as "pack.csv".
  create.title = title.value_or(*work_pack_id);
  create.summary = trimmed_member(input.work_pack, "summary");
  create.status = "draft";
  create.work_pack = input.work_pack;
  create.selected_capability_ids =
      input.selected_capability_ids.value_or(std::vector<std::string>{});
  // An absent snapshot is stored as an empty object, not as null.
  create.runtime_snapshot = input.runtime_snapshot.value_or(bj::object());
  create.created_by = context.owner_user_id;
  create.updated_by = context.owner_user_id;
  return company::create_work_pack_instance(create);
}

// The tenant comes from the local context and cannot be chosen by the caller. Without a query the
// store query keeps its own defaults; with one, archived instances are still left out unless asked
// for.
Result<std::vector<company::WorkPackInstance>> list_work_pack_instances_command(
    const std::optional<WorkPackInstanceListCommandQuery>& query) {
  NUVRA_TRY_LET(company::LocalTenantContext context, company::resolve_local_tenant_context());
  company::WorkPackInstanceListQuery store_query;
  if (query) {
    store_query.company_id = query->company_id;
    store_query.project_id = query->project_id;
    store_query.role_id = query->role_id;
    store_query.status = query->status;
    store_query.include_archived = query->include_archived.value_or(false);
    store_query.limit = query->limit;
  }
  return company::list_work_pack_instances(context.tenant_id, store_query);
}

Result<company::WorkPackInstance> archive_work_pack_instance_command(
    const OpcWorkPackInstanceArchiveCommandInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("opc.work_pack.instance.archive"));
  NUVRA_TRY_LET(company::LocalTenantContext context, company::resolve_local_tenant_context());
  // Must come before the archiving, so that an instance is not archived while one of its runs is
  // active. The second argument is the wording for the action being refused.
  NUVRA_TRY(connectors::ensure_no_active_work_pack_run(input.id, "archiving it"));
  return company::archive_work_pack_instance_row(input.id, context.owner_user_id);
}

// Only the first flow is considered; a draft in a later flow is not a substitute. A missing draft
// and an undecodable one give different errors, and a draft that is present but null or of the
// wrong kind goes on to the decoder. The optional text is the same document unparsed, and it
// matters only when the draft repeats a key.
Result<domain::workflow::WorkflowDefinitionDraft> executable_workflow_draft(
    const bj::value& work_pack, const std::optional<std::string>& text) {
  const bj::array* flows = array_member(work_pack, "flows");
  const bj::value* draft = nullptr;
  if (flows != nullptr && !flows->empty() && flows->front().is_object()) {
    draft = flows->front().as_object().if_contains("workflowDraft");
  }
  if (draft == nullptr) return fail("Work Pack missing executable workflow draft");
  // A parsed JSON object holds each key once, so a repeated key can be seen only in the raw text.
  // The path flows, first element, workflowDraft is therefore followed again there; if any step
  // fails, this stays empty and the parsed value is decoded.
  std::optional<std::string_view> draft_text;
  if (text) {
    const auto flows_text = json::member_text(*text, "flows");
    const auto flow_text = flows_text ? json::element_text(*flows_text, 0) : std::nullopt;
    draft_text = flow_text ? json::member_text(*flow_text, "workflowDraft") : std::nullopt;
  }
  auto decoded =
      draft_text && json::names_a_key_twice(*draft_text)
          ? invoke::read_record_text<domain::workflow::WorkflowDefinitionDraft>(*draft_text)
          : from_json_value<domain::workflow::WorkflowDefinitionDraft>(*draft);
  if (!decoded) return fail("Work Pack workflow draft is invalid: {}", decoded.error());
  return decoded;
}

// Every check runs against the proposed definition before anything is written, so a refused edit
// leaves the stored row as it was. The pack id is taken from the new definition and may differ
// from the stored one.
Result<company::WorkPackInstance> update_work_pack_instance_definition_command(
    const OpcWorkPackInstanceUpdateDefinitionCommandInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("opc.work_pack.instance.update_definition"));
  NUVRA_TRY_LET(company::LocalTenantContext context, company::resolve_local_tenant_context());
  NUVRA_TRY_LET(company::WorkPackInstance instance,
                company::get_work_pack_instance(input.instance_id));
  // Comes before the validation, because a definition must not change under an active run.
  NUVRA_TRY(connectors::ensure_no_active_work_pack_run(instance.id, "editing the definition"));
  std::optional<std::string> work_pack_id = trimmed_member(input.work_pack, "id");
  if (!work_pack_id) return fail("Work Pack missing id");
  // Uses the new pack id but the company, project and role already stored with the instance, since
  // an edit cannot move it. Switching an existing instance to the personal pack is thus checked
  // like creating one.
  NUVRA_TRY(check_personal_work_pack_scope(*work_pack_id, instance.company_id, instance.project_id,
                                           instance.role_id));
  NUVRA_TRY_LET(domain::workflow::WorkflowDefinitionDraft draft,
                executable_workflow_draft(input.work_pack, input.work_pack_text));
  NUVRA_TRY(check_definition_artifact_contracts(input.work_pack));

  // The stored snapshot is passed along with the new one, because the replacement alone would lose
  // what the instance already had recorded. The readiness check and the saved row both use this
  // combined result.
  bj::object snapshot = connectors::carry_assigned_work_pack_digest(
      input.runtime_snapshot.value_or(bj::value(nullptr)), instance.runtime_snapshot);

  // Readiness is judged on a copy that looks as the instance would after the edit. The copy takes
  // its own snapshot, since the original is moved into the update further down.
  company::WorkPackInstance changed = instance;
  changed.work_pack_id = *work_pack_id;
  changed.work_pack = input.work_pack;
  changed.runtime_snapshot = snapshot;
  WorkPackReadinessReport readiness = check_changed_work_pack_readiness(changed, draft);
  // Any status but "ready" refuses the edit, and that includes one waiting for approval. The error
  // names the first blocker only, or the bare status when the report lists none.
  if (readiness.status != "ready") {
    return fail("Work Pack definition cannot be saved: {}",
                readiness.blockers.empty() ? readiness.status : readiness.blockers.front().message);
  }

  company::WorkPackInstanceDefinitionUpdate update;
  update.instance_id = instance.id;
  update.work_pack_id = *work_pack_id;
  update.title = trimmed_member(input.work_pack, "title").value_or(*work_pack_id);
  update.summary = trimmed_member(input.work_pack, "summary");
  update.work_pack = input.work_pack;
  // An absent selection is passed on as an empty list; it does not mean that the stored selection
  // is kept.
  update.selected_capability_ids =
      input.selected_capability_ids.value_or(std::vector<std::string>{});
  update.runtime_snapshot = std::move(snapshot);
  update.review = input.review_json;
  update.acting_user_id = context.owner_user_id;
  return company::update_work_pack_instance_definition_row(update);
}

// Registration stops at the first failure and returns it, so later commands are then not added.
// The create, archive, edit, list and readiness handlers are added as blocking commands, while the
// two short lookups are added as synchronous ones.
Status register_work_pack_instance_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "opc_work_pack_instance_create", "opc_work_pack_instance_create",
      create_work_pack_instance_command,
      invoke::json_arg<OpcWorkPackInstanceCreateCommandInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "opc_work_pack_instance_list", "opc_work_pack_instance_list",
      list_work_pack_instances_command,
      invoke::json_arg<std::optional<WorkPackInstanceListCommandQuery>>("query")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_work_pack_reusable_revision_list",
      [](std::optional<std::string> parent_pack_id) {
        return company::list_reusable_work_pack_revisions(parent_pack_id);
      },
      invoke::json_arg<std::optional<std::string>>("parentPackId")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "opc_work_pack_instance_get",
      [](std::string id) { return company::get_work_pack_instance(id); },
      invoke::json_arg<std::string>("id")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "opc_work_pack_instance_archive", "opc_work_pack_instance_archive",
      archive_work_pack_instance_command,
      invoke::json_arg<OpcWorkPackInstanceArchiveCommandInput>("input")));
  // The only command here with a special argument reader: it also fills work_pack_text with the
  // raw text of "workPack". With a plain JSON argument, a key repeated in the draft would be lost
  // before executable_workflow_draft could notice it.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "opc_work_pack_instance_update_definition", "opc_work_pack_instance_update_definition",
      update_work_pack_instance_definition_command,
      invoke::record_arg_keeping_doubled_member(
          "input", "workPack", &OpcWorkPackInstanceUpdateDefinitionCommandInput::work_pack_text)));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "opc_work_pack_instance_readiness_check", "opc_work_pack_instance_readiness_check",
      check_work_pack_instance_readiness,
      invoke::json_arg<OpcWorkPackInstanceReadinessCheckInput>("input")));
  NUVRA_TRY(register_work_pack_upgrade_command(table));
  NUVRA_TRY(register_work_pack_run_command(table));
  NUVRA_TRY(register_work_pack_sync_command(table));
  NUVRA_TRY(register_work_pack_reuse_command(table));
  NUVRA_TRY(register_work_pack_role_assignment_command(table));
  // The last registration's status is the result of the whole function, so a failure here reaches
  // the caller as well.
  return register_work_pack_assignment_command(table);
}

// Hands out the registration function without calling it; the commands exist only once the
// receiver runs it on a table.
invoke::CommandFamily opc_template_command_family() {
  return invoke::CommandFamily{.name = "opc_templates",
                               .register_commands = register_work_pack_instance_commands};
}

}  // namespace nuvra::commands::opc_templates
