// Operations entries of template imports and workflow releases.
#include "domain/workflow/derived_audit_entries.h"

#include <fmt/format.h>

namespace nuvra::domain::workflow {

namespace ops = operations;

// Maps a template import or a workflow release onto an operations audit event, reading nothing but
// the record passed in. The id gets a prefix for its kind, so an import and a release with the
// same id stay distinct. The level is derived from the outcome: the status for an import, the
// number of health issues for a release.
ops::OperationsAuditEvent template_import_audit_event(const TemplateImportSummary& import) {
  ops::OperationsAuditEvent e;
  e.id = "template-import:" + import.id;
  e.source = ops::OperationsAuditSource::kTemplate;
  e.action = "template_import_" + import.status;
  e.summary = fmt::format("Template import {} ({})", import.name, import.status);
  // The counts stand in only when there is no message at all. A message that is present but empty
  // is still used.
  e.detail = import.message
                 ? *import.message
                 : fmt::format("success={} failed={}", import.imported_count, import.failed_count);
  // An import that has not completed is dated by its creation.
  e.occurred_at = import.completed_at.value_or(import.created_at);
  e.related_resource_id = import.id;
  // Any status other than "failed" or "partial" counts as information, including one not known
  // here.
  e.level = import.status == "failed"    ? ops::OperationsAuditLevel::kError
            : import.status == "partial" ? ops::OperationsAuditLevel::kWarning
                                         : ops::OperationsAuditLevel::kInfo;
  return e;
}

ops::OperationsAuditEvent workflow_release_audit_event(const WorkflowReleaseRecord& release) {
  ops::OperationsAuditEvent e;
  e.id = "workflow-release:" + release.release_id;
  e.source = ops::OperationsAuditSource::kWorkflow;
  e.action = release.action;
  e.summary = fmt::format("Workflow {} {}", release.workflow_id, release.action);
  e.detail = fmt::format("version={} operator={} status={} issues={}", release.version,
                         release.operator_name, release.status, release.health_issue_count);
  e.occurred_at = release.created_at;
  // Points at the workflow, not the release, so several releases of one workflow share this value.
  e.related_resource_id = release.workflow_id;
  // The release status plays no part: only a health issue count above zero raises the level.
  e.level = release.health_issue_count > 0 ? ops::OperationsAuditLevel::kWarning
                                           : ops::OperationsAuditLevel::kInfo;
  return e;
}

}  // namespace nuvra::domain::workflow
