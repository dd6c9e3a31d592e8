/*
 * Checks, records and applies the assignment of an instance to a role, in that order. Scope,
 * readiness and the test for an active run come before the operation is created, so a refusal
 * there leaves no operation behind. After that the workflow definition is created or updated, and
 * one transactional call applies the rest. The digest of the draft runs through all of it: it can
 * name the workflow, it is part of the idempotency key, and the review keeps it beside that key,
 * by which a repeat is recognised.
 */
#include "commands/opc_templates/work_pack_role_assignment.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/opc_templates/work_pack_assignment.h"
#include "commands/opc_templates/work_pack_inbox_handoff.h"
#include "commands/opc_templates/work_pack_instances.h"
#include "commands/opc_templates/work_pack_readiness.h"
#include "commands/opc_templates/work_pack_run_guards.h"
#include "commands/workflow/workflow_commands.h"
#include "domain/company/company_roles.h"
#include "utils/text.h"
#include "domain/company/company_service.h"
#include "domain/company/work_pack_assignments.h"
#include "domain/workflow/definitions_store.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace company = domain::company;
namespace wf = domain::workflow;

// Blank text counts as absent, so a project id of two spaces falls back to the instance's own. The
// text is only tested here; callers go on with it untrimmed.
bool given(const std::optional<std::string>& text) { return text && !is_blank(*text); }

// The idempotency key stamped on the instance's review by the assignment that completed.
bool review_holds_key(const std::optional<bj::value>& review, std::string_view key) {
  // Any review without a string key is simply no match, and the assignment then takes its full
  // course.
  if (!review || !review->is_object()) return false;
  const bj::value* stored = review->as_object().if_contains("idempotencyKey");
  return stored != nullptr && stored->is_string() && stored->as_string() == key;
}

// Serves the answer to a repeated assignment, where a missing id becomes empty text and not an
// error.
std::string review_binding_id(const std::optional<bj::value>& review) {
  if (!review || !review->is_object()) return "";
  const bj::value* id = review->as_object().if_contains("workflowBindingId");
  return id != nullptr && id->is_string() ? std::string(id->as_string()) : "";
}

}  // namespace

std::string workflow_draft_digest(const wf::WorkflowDefinitionDraft& draft) {
  // Any change to a serialized field of the draft gives another digest, and with it another
  // idempotency key and another derived workflow name.
  return sha256_hex_of_bytes(to_json_text(draft));
}

Result<std::optional<std::string>> exclusive_work_pack_workflow_id(
    std::string_view instance_id, const std::optional<std::string>& workflow_id) {
  if (!workflow_id || is_blank(*workflow_id)) return std::optional<std::string>();
  const std::string id(trim(*workflow_id));
  NUVRA_TRY_LET(std::optional<wf::WorkflowDefinition> stored, wf::find_workflow_definition(id));
  if (!stored) return std::optional<std::string>();
  // The instance is passed along so that its own use of the workflow does not count as sharing.
  NUVRA_TRY_LET(bool shared, company::workflow_used_by_other_work_pack_instance(id, instance_id));
  if (shared) return std::optional<std::string>();
  return std::optional<std::string>(id);
}

// The steps build on each other: the digest needs the draft as it was sent, the key needs the
// digest, and the operation has to exist before the definition is touched so that a failure there
// can be noted on it.
Result<WorkPackAssignToRoleResult> assign_work_pack_instance_to_role(
    const OpcWorkPackInstanceAssignToRoleCommandInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("opc.work_pack.instance.assign_to_role"));
  NUVRA_TRY_LET(company::LocalTenantContext context, company::resolve_local_tenant_context());
  const std::string& user = context.owner_user_id;
  NUVRA_TRY_LET(company::WorkPackInstance instance,
                company::get_work_pack_instance(input.instance_id));
  company::CompanyRole role;
  {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    NUVRA_TRY_ASSIGN(role, company::get_company_role(c, input.role_id));
  }
  // This is the project the assignment takes effect with. The operation's request below keeps the
  // caller's value instead, so the two can differ when none was sent.
  const std::optional<std::string> project_id =
      given(input.project_id) ? input.project_id : instance.project_id;
  // Checked with the role's company, not the instance's, because that is the company the
  // assignment is made for.
  NUVRA_TRY(
      check_personal_work_pack_scope(instance.work_pack_id, role.company_id, project_id, role.id));

  OpcWorkPackInstanceReadinessCheckInput check;
  check.instance_id = instance.id;
  check.workflow_draft = input.workflow_draft;
  check.readiness_json = input.readiness_json;
  NUVRA_TRY_LET(WorkPackReadinessReport readiness, check_work_pack_instance_readiness(check));
  // Every status other than "ready" stops the assignment. The block is recorded first, so it is
  // noted even though the caller only gets an error.
  if (readiness.status != "ready") {
    record_work_pack_readiness_block(context.tenant_id, user, instance, readiness);
    return fail("Work Pack is not ready to assign: {}", readiness.status);
  }
  // Taken before the copy of the draft gets its id and status; a digest made after that would
  // yield a different key for the same input.
  const std::string digest = workflow_draft_digest(input.workflow_draft);

  // The draft names its workflow; else the instance keeps its own one while no other live
  // instance shares it; else the draft's content names it.
  std::string workflow_id;
  // Stays false when the draft names its workflow. Only a true value lets an existing definition
  // be overwritten further down.
  bool own_workflow = false;
  if (given(input.workflow_draft.id)) {
    workflow_id = *input.workflow_draft.id;
  } else {
    NUVRA_TRY_LET(std::optional<std::string> exclusive,
                  exclusive_work_pack_workflow_id(instance.id, instance.workflow_id));
    own_workflow = exclusive.has_value();
    if (exclusive) workflow_id = std::move(*exclusive);
  }
  // The first 12 hex digits are used: a digest starting with 3fa9c1d20b7e55 gives
  // "work-pack-3fa9c1d20b7e". Equal drafts get equal names, so a definition of that name may
  // already exist.
  if (workflow_id.empty()) workflow_id = "work-pack-" + digest.substr(0, 12);

  // Keeping the instance's own workflow counts as a change even with the same role, project and
  // id, since its definition may be rewritten; the test for an active run then applies.
  const bool same_target = instance.role_id == role.id && instance.project_id == project_id &&
                           instance.workflow_id == workflow_id && !own_workflow;
  if (!same_target) NUVRA_TRY(ensure_no_active_run_before_reassignment(instance.id));

  // For instance "i1" and role "r1" the key starts with "work_pack_instance:i1:assign:r1:" and
  // ends with the full digest.
  const std::string key =
      fmt::format("work_pack_instance:{}:assign:{}:{}", instance.id, role.id, digest);
  const bj::value readiness_json = to_json_value(readiness);
  company::NewWorkPackAssignmentOperation create;
  create.tenant_id = context.tenant_id;
  create.instance_id = instance.id;
  create.role_id = role.id;
  create.project_id = project_id;
  create.workflow_id = workflow_id;
  create.workflow_draft_digest = digest;
  create.idempotency_key = key;
  create.created_by = user;
  create.updated_by = user;
  create.request = bj::object{{"instanceId", instance.id},
                              {"roleId", role.id},
                              {"projectId", to_json_value(input.project_id)},
                              {"workflowDraftDigest", digest},
                              {"selectedCapabilityIds", to_json_value(input.selected_capability_ids)},
                              {"runtimeSnapshot", to_json_value(input.runtime_snapshot)},
                              {"readiness", readiness_json}};
  // Comes before the test for a repeat because both answers carry the operation's id.
  NUVRA_TRY_LET(company::WorkPackAssignmentOperation operation,
                company::create_work_pack_assignment_operation(create));

  // The same assignment, already applied: answered from the instance, nothing written.
  if (instance.role_id == role.id && instance.workflow_id && instance.agent_assignment_id &&
      review_holds_key(instance.review_json, key)) {
    WorkPackAssignToRoleResult repeated;
    repeated.operation_id = operation.id;
    repeated.workflow_id = *instance.workflow_id;
    repeated.agent_assignment_id = *instance.agent_assignment_id;
    repeated.workflow_binding_id = review_binding_id(instance.review_json);
    // Moved last, since the lines above still read from it.
    repeated.instance = std::move(instance);
    repeated.reused = true;
    return repeated;
  }

  // Works on a copy, so the input keeps the form its digest was taken from.
  wf::WorkflowDefinitionDraft draft = input.workflow_draft;
  draft.id = workflow_id;
  draft.status = "active";
  bool definition_existed = false;
  // The lambda holds back its errors so that a failure can be written to the operation before it
  // is returned.
  Status defined = [&]() -> Status {
    NUVRA_TRY_LET(std::optional<wf::WorkflowDefinition> stored,
                  wf::find_workflow_definition(workflow_id));
    if (!stored) {
      NUVRA_TRY(workflow::workflow_create(draft));
      return ok();
    }
    definition_existed = true;
    // Only an unshared workflow kept from the instance is updated, with the version just read. Any
    // other existing definition is used as it stands, and the draft is not written to it.
    if (own_workflow) NUVRA_TRY(workflow::workflow_update(workflow_id, draft, stored->version));
    return ok();
  }();
  if (!defined) {
    company::WorkPackAssignmentOperationUpdate failed;
    failed.id = operation.id;
    failed.phase = "workflow_definition";
    failed.status = "failed";
    failed.updated_by = user;
    failed.workflow_id = workflow_id;
    failed.error = bj::object{{"error", defined.error().text()}};
    // A failure to record is only logged; the caller still gets the error that stopped the
    // definition.
    warn_if_failed("record failed assignment operation",
                   company::update_work_pack_assignment_operation(failed));
    // The error is moved out only now, after its text has been copied into the operation.
    return std::unexpected(std::move(defined).error());
  }
  company::WorkPackAssignmentOperationUpdate running;
  running.id = operation.id;
  running.phase = "workflow_definition";
  running.status = "running";
  running.updated_by = user;
  running.workflow_id = workflow_id;
  // Unlike the failure record above, this update has to succeed, or nothing further is applied.
  NUVRA_TRY(company::update_work_pack_assignment_operation(running));

  NUVRA_TRY(record_assigned_work_pack_definition(instance.id, instance.work_pack));
  company::WorkPackAssignment assignment;
  assignment.operation_id = operation.id;
  assignment.tenant_id = context.tenant_id;
  assignment.instance_id = instance.id;
  // Taken from the role, in line with the scope check above.
  assignment.company_id = role.company_id;
  assignment.role_id = role.id;
  assignment.workflow_id = workflow_id;
  assignment.title = instance.title;
  // No selection is passed on as an empty list, and a missing runtime snapshot as an empty object.
  assignment.selected_capability_ids =
      input.selected_capability_ids.value_or(std::vector<std::string>{});
  assignment.actor = user;
  assignment.project_id = project_id;
  assignment.runtime_snapshot = input.runtime_snapshot.value_or(bj::object());
  // This key is what the test for a repeat looks for on the next call; without it the same
  // assignment would run through every step again.
  assignment.review = bj::object{{"status", "assigned"},
                                 {"idempotencyKey", key},
                                 {"workflowDraftDigest", digest},
                                 {"readiness", readiness_json}};
  NUVRA_TRY_LET(company::WorkPackAssignmentResult applied,
                company::assign_work_pack_instance_transactionally(assignment));

  WorkPackAssignToRoleResult result;
  result.operation_id = operation.id;
  // The instance as the transaction left it, not the one loaded at the start.
  result.instance = std::move(applied.instance);
  result.workflow_id = workflow_id;
  result.workflow_binding_id = applied.binding.id;
  result.agent_assignment_id = applied.agent_assignment.id;
  // One reused part is enough: a new binding and a new agent assignment on a definition that
  // already existed still report true.
  result.reused = definition_existed || applied.reused_binding || applied.reused_agent_assignment;
  return result;
}

Status register_work_pack_role_assignment_command(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "opc_work_pack_instance_assign_to_role", "opc_work_pack_instance_assign_to_role",
      assign_work_pack_instance_to_role,
      invoke::json_arg<OpcWorkPackInstanceAssignToRoleCommandInput>("input"));
}

}  // namespace nuvra::commands::opc_templates
