// The workflow release and template import events of the operations timeline.
#include "commands/operations/audit_sources.h"

#include <fmt/format.h>

#include "domain/company/company_service.h"
#include "domain/workflow/definitions_store.h"
#include "storage/app_database.h"

namespace nuvra::commands::operations {

namespace ops = domain::operations;

namespace {

// Passed as the limit of the job listing, so a tenant with more jobs has the rest left out of the
// timeline.
constexpr std::uint32_t kTemplateImportJobs = 50;

}  // namespace

// The outer loop runs over the ids, so their order decides the order of the groups, and inside a
// group the releases keep their input order. With ids wf-b, wf-a and releases r1 (wf-a), r3
// (wf-b), the result is r3, r1. An id listed twice would give its events twice.
std::vector<ops::OperationsAuditEvent> workflow_release_audit_events(
    const std::vector<std::string>& workflow_ids,
    const std::vector<domain::workflow::WorkflowReleaseRecord>& releases) {
  std::vector<ops::OperationsAuditEvent> events;
  for (const std::string& workflow_id : workflow_ids) {
    for (const domain::workflow::WorkflowReleaseRecord& release : releases) {
      if (release.workflow_id != workflow_id) continue;
      ops::OperationsAuditEvent event;
      event.id = "workflow-release:" + release.release_id;
      event.source = ops::OperationsAuditSource::kWorkflow;
      // A single health issue is enough for a warning; a release never becomes an error event.
      event.level = release.health_issue_count > 0 ? ops::OperationsAuditLevel::kWarning
                                                   : ops::OperationsAuditLevel::kInfo;
      event.action = release.action;
      event.summary = fmt::format("Workflow {} {}", release.workflow_id, release.action);
      event.detail = fmt::format("version={} operator={} status={} issues={}", release.version,
                                 release.operator_name, release.status,
                                 release.health_issue_count);
      event.occurred_at = release.created_at;
      event.related_resource_id = release.workflow_id;
      events.push_back(std::move(event));
    }
  }
  return events;
}

// The status text is matched exactly, and any value other than "failed" or "partial" counts as
// info, so a new status for a bad outcome needs its own branch here.
ops::OperationsAuditEvent template_import_audit_event(
    const domain::company::TemplateImportJob& job) {
  ops::OperationsAuditEvent event;
  event.id = "template-import:" + job.id;
  event.source = ops::OperationsAuditSource::kTemplate;
  event.level = job.status == "failed"    ? ops::OperationsAuditLevel::kError
                : job.status == "partial" ? ops::OperationsAuditLevel::kWarning
                                          : ops::OperationsAuditLevel::kInfo;
  event.action = "template_import_" + job.status;
  event.summary = fmt::format("Template import {} ({})", job.source_ref, job.status);
  // A present error summary replaces the counts, even if it is empty. Without one, 3 successes and
  // 1 failure read "success=3 failed=1".
  event.detail = job.error_summary ? *job.error_summary
                                   : fmt::format("success={} failed={}", job.success_count,
                                                 job.failure_count);
  // A job with no finish time is placed at its last update.
  event.occurred_at = job.finished_at.value_or(job.updated_at);
  event.related_resource_id = job.id;
  return event;
}

// Neither callback captures anything, and each one reads its stores anew when called, so later
// changes show up without installing the sources again. The release callback passes its errors on
// to the timeline.
ops::OperationsAuditSources local_operations_audit_sources() {
  ops::OperationsAuditSources sources;
  sources.workflow_releases = []() -> Result<std::vector<ops::OperationsAuditEvent>> {
    // Only ids of existing definitions are collected, which is why releases of a deleted workflow
    // drop out of the timeline.
    NUVRA_TRY_LET(auto definitions, domain::workflow::list_workflow_definitions_sorted());
    std::vector<std::string> ids;
    ids.reserve(definitions.size());
    for (const auto& definition : definitions) ids.push_back(definition.id);
    // The releases file is read once and grouped by workflow.
    NUVRA_TRY_LET(auto file, domain::workflow::read_workflow_release_records());
    return workflow_release_audit_events(ids, file.records);
  };
  // A store that cannot be read gives no template events; the timeline goes on.
  sources.template_imports = []() -> std::vector<ops::OperationsAuditEvent> {
    std::vector<ops::OperationsAuditEvent> events;
    // Resolved on each call, since the job listing needs the tenant id.
    auto tenant = domain::company::resolve_local_tenant_context();
    if (!tenant) return events;
    auto connection = storage::open_app_database();
    if (!connection) return events;
    auto jobs = domain::company::list_template_import_jobs(*connection, tenant->tenant_id,
                                                          kTemplateImportJobs);
    if (!jobs) return events;
    for (const auto& job : *jobs) events.push_back(template_import_audit_event(job));
    return events;
  };
  return sources;
}

}  // namespace nuvra::commands::operations
