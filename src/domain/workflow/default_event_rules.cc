/*
 * Reacts to a workflow run by writing audit events and, for a completed run that has a role, a
 * review approval. The entry point loads the run by id and lets its status choose between the
 * completed rule, the blocked rule and doing nothing. Each rule first resolves the run's company,
 * project, role and assignment into one scope, then searches the stored records for its own
 * earlier output before it writes. The completed rule settles the approval before the event,
 * because the event carries the approval's id. A logging wrapper turns any failure into an audit
 * line for callers that must not fail.
 */
#include "domain/workflow/default_event_rules.h"

#include <fmt/core.h>
#include <boost/json/object.hpp>

#include "domain/company/approval_records.h"
#include "domain/company/company_roles.h"
#include "domain/company/execution_policies.h"
#include "domain/company/recent_changes.h"
#include "domain/workflow/workflow_execution_store.h"
#include "storage/manager_audit_log.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::workflow {

namespace bj = boost::json;
namespace co = domain::company;

namespace {

// Written into each approval's payload and compared when looking for an earlier one. With a
// changed value, approvals already stored would no longer match and their runs would get a second
// review.
constexpr std::string_view kRuleKey = "run_completed_mark_review";

// Reads one text field of the run's input. An input that is not a JSON object takes the same path
// as one that lacks the key.
std::optional<std::string> input_text(const WorkflowRun& run, std::string_view key) {
  const bj::object* input = run.input.if_object();
  return co::json_trimmed_text(input ? input->if_contains(key) : nullptr);
}

// Whom a run belongs to, as both rules need it. role_title is set only together with role_id,
// while assignment_id can be present without a role, for instance when the assignment it names
// cannot be found.
struct RunScope {
  std::string company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> role_title;
  std::optional<std::string> assignment_id;
};

// Expects a run whose company id is not blank, which run_default_event_rules checks beforehand. A
// blank project id becomes none, so the lookups and the stored records agree on "no project".
RunScope scope_of(co::CompanyRepository& repository, const WorkflowRun& run) {
  RunScope s;
  s.company_id = std::string(trim(run.company_id.value_or("")));
  if (run.project_id && !is_blank(*run.project_id)) s.project_id = std::string(trim(*run.project_id));
  s.role_id = resolve_run_role_id(repository, run);
  if (s.role_id) {
    // A role that cannot be read leaves the title empty and keeps the id; the review is still
    // created and takes the workflow id as its subject.
    if (auto role = co::get_company_role(repository.connection, *s.role_id)) s.role_title = role->title;
  }
  s.assignment_id = input_text(run, "assignmentId");
  return s;
}

// Looks through the events of the run's company and project for one with both this type and this
// run. The "approval_record.created" event names the run only in its details, so it does not match
// here.
Result<bool> run_event_already_audited(co::CompanyRepository& repository, const RunScope& scope,
                                       std::string_view event_type, std::string_view run_id) {
  NUVRA_TRY_LET(std::vector<co::AuditEvent> events,
                co::list_audit_events(repository.connection, repository.context.tenant_id,
                                      {.company_id = scope.company_id,
                                       .project_id = scope.project_id,
                                       .limit = 200}));
  for (const co::AuditEvent& e : events) {
    if (e.event_type == event_type && e.workflow_run_id == std::optional<std::string>(run_id)) {
      return true;
    }
  }
  return false;
}

co::CompanyAuditEvent run_event(const WorkflowRun& run, const RunScope& scope,
                                std::string event_type, bj::object details) {
  co::CompanyAuditEvent e;
  e.event_type = std::move(event_type);
  e.scope_kind = "workflow_run";
  e.scope_id = run.id;
  e.company_id = scope.company_id;
  e.project_id = scope.project_id;
  // The related kind and id are set as a pair or not at all, so a run without a role leaves no
  // half-filled relation.
  if (scope.role_id) {
    e.related_scope_kind = "role";
    e.related_scope_id = scope.role_id;
  }
  e.workflow_run_id = run.id;
  e.details = std::move(details);
  return e;
}

// Works in two independent steps, approval then event, each skipped when its result is already
// stored. If a call stored the approval but failed before the event, the next one finds that
// approval and writes the event with its id.
Status apply_run_completed_rule(co::CompanyRepository& repository, const WorkflowRun& run) {
  const RunScope scope = scope_of(repository, run);
  std::optional<std::string> approval_id;
  // No status filter is given, so a review that has already been decided also counts as existing
  // and is not asked for again.
  NUVRA_TRY_LET(std::vector<co::ApprovalRecord> approvals,
                co::list_approval_records(repository.connection, repository.context.tenant_id,
                                          {.company_id = scope.company_id,
                                           .project_id = scope.project_id,
                                           .limit = 500}));
  for (const co::ApprovalRecord& a : approvals) {
    const bj::object* payload = a.payload.if_object();
    if (!payload) continue;
    const bj::value* key = payload->if_contains("ruleKey");
    const bj::value* run_id = payload->if_contains("workflowRunId");
    // get_string requires a value that really holds a string, so the is_string tests must come
    // first. Payloads written by other sources may lack these keys or hold other types under them.
    if (key && key->is_string() && key->get_string() == kRuleKey && run_id &&
        run_id->is_string() && run_id->get_string() == run.id) {
      approval_id = a.id;
      break;
    }
  }
  // A run without a role gets no approval, since the record is scoped to a role; its event is
  // still written, with a null approvalRecordId.
  if (!approval_id && scope.role_id) {
    // The role's title "Writer" gives "Review completed output from Writer."; without a title, the
    // workflow id takes its place.
    const std::string subject = scope.role_title ? *scope.role_title : run.workflow_id;
    const std::string title = fmt::format("Review completed output from {}.", subject);
    co::NewApprovalRecord record;
    record.tenant_id = repository.context.tenant_id;
    record.company_id = scope.company_id;
    record.project_id = scope.project_id;
    record.scope_kind = "role";
    record.scope_id = *scope.role_id;
    record.trigger_kind = "manual_review";
    record.status = "pending";
    record.requested_by = repository.context.owner_user_id;
    record.requested_at = now_rfc3339();
    // ruleKey and workflowRunId are the two fields the search above reads back, so they must stay
    // strings under these names. The same title serves the business context and the summary.
    record.payload = bj::object{
        {"source", "default_event_rules"},
        {"ruleKey", kRuleKey},
        {"sourceEvent", "run_completed"},
        {"businessContext", bj::object{{"kind", "review"}, {"title", title}, {"urgency", "normal"}}},
        {"workflowRunId", run.id},
        {"workflowId", run.workflow_id},
        {"assignmentId", text_or_null(scope.assignment_id)},
        {"roleId", *scope.role_id},
        {"roleTitle", text_or_null(scope.role_title)},
        {"summary", title},
        {"runStatus", run.status},
        {"runFinishedAt", text_or_null(run.finished_at)},
    };
    NUVRA_TRY_LET(co::ApprovalRecord stored,
                  co::create_approval_record(repository.connection, record));
    // This event is about the approval itself, so its scope is the stored record and the run
    // appears in the details.
    co::CompanyAuditEvent created;
    created.event_type = "approval_record.created";
    created.scope_kind = "approval_record";
    created.scope_id = stored.id;
    created.company_id = stored.company_id;
    created.project_id = stored.project_id;
    created.details = bj::object{{"approvalRecordId", stored.id},
                                 {"projectId", text_or_null(stored.project_id)},
                                 {"scopeKind", stored.scope_kind},
                                 {"scopeId", stored.scope_id},
                                 {"triggerKind", stored.trigger_kind},
                                 {"sourceEvent", "run_completed"},
                                 {"workflowRunId", run.id}};
    NUVRA_TRY(co::record_company_audit_event(repository.context, std::move(created)));
    approval_id = stored.id;
  }
  // Checked apart from the approval, because one may exist without the other.
  NUVRA_TRY_LET(bool audited, run_event_already_audited(repository, scope, "run_completed", run.id));
  if (audited) return ok();
  return co::record_company_audit_event(
      repository.context,
      run_event(run, scope, "run_completed",
                bj::object{{"source", "default_event_rules"},
                           {"workflowRunId", run.id},
                           {"workflowId", run.workflow_id},
                           {"assignmentId", text_or_null(scope.assignment_id)},
                           {"roleId", text_or_null(scope.role_id)},
                           {"roleTitle", text_or_null(scope.role_title)},
                           {"approvalRecordId", text_or_null(approval_id)},
                           {"runStatus", run.status}}));
}

// Leaves one "task_blocked" event and no approval. The caller passes the run's own error as the
// reason, and a run without one gets a null blockingReason.
Status apply_run_blocked_rule(co::CompanyRepository& repository, const WorkflowRun& run,
                              const std::optional<std::string>& blocking_reason) {
  if (!run.company_id || is_blank(*run.company_id)) return ok();
  const RunScope scope = scope_of(repository, run);
  NUVRA_TRY_LET(bool audited, run_event_already_audited(repository, scope, "task_blocked", run.id));
  if (audited) return ok();
  return co::record_company_audit_event(
      repository.context,
      run_event(run, scope, "task_blocked",
                bj::object{{"source", "default_event_rules"},
                           {"workflowRunId", run.id},
                           {"workflowId", run.workflow_id},
                           {"assignmentId", text_or_null(scope.assignment_id)},
                           {"roleId", text_or_null(scope.role_id)},
                           {"roleTitle", text_or_null(scope.role_title)},
                           {"blockingReason", text_or_null(blocking_reason)},
                           {"runStatus", run.status}}));
}

}  // namespace

std::optional<std::string> resolve_run_role_id(co::CompanyRepository& repository,
                                               const WorkflowRun& run) {
  // An explicit role id wins and is returned without a lookup; the assignment is read only when
  // that field gives nothing.
  if (auto role = input_text(run, "companyRoleId")) return role;
  if (auto assignment_id = input_text(run, "assignmentId")) {
    if (auto assignment = co::get_agent_assignment(repository.connection, *assignment_id)) {
      return assignment->company_role_id;
    }
  }
  return std::nullopt;
}

Status run_default_event_rules(std::string_view run_id) {
  NUVRA_TRY_LET(co::CompanyRepository repository, co::open_company_repository());
  NUVRA_TRY_LET(auto stored, load_workflow_execution_run(repository.connection, run_id));
  if (!stored) return fail("workflow run 不存在: {}", run_id);
  // A reference into stored, which lives until the function returns, so the rules can use it
  // without a copy.
  const WorkflowRun& run = stored->detail.run;
  if (!run.company_id || is_blank(*run.company_id)) return ok();
  const std::string& status = run.status;
  if (status == "completed" || status == "success") return apply_run_completed_rule(repository, run);
  // Both spellings of cancelled are accepted, and a partial success counts as blocked, not
  // completed. Other states, such as "waiting_approval", fall through to ok and write nothing.
  if (status == "failed" || status == "cancelled" || status == "canceled" || status == "rejected" ||
      status == "partial_success") {
    return apply_run_blocked_rule(repository, run, run.error);
  }
  return ok();
}

void apply_default_event_rules_logged(std::string_view run_id) {
  // The Status is consumed here, so the caller sees neither the error nor a sign of it; the log
  // line holds the run id and the error text.
  if (Status done = run_default_event_rules(run_id); !done) {
    storage::append_manager_audit_line(
        "workflow.default_event_rules.error",
        fmt::format("run_id={}, error={}", run_id, done.error().text()));
  }
}

}  // namespace nuvra::domain::workflow
