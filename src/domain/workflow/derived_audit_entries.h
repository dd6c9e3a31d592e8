// The derived entries of the operations view: a company template import and a workflow release
// shown as operations audit events beside the stored ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "domain/operations/audit_log.h"
#include "domain/workflow/release_records.h"

namespace nuvra::domain::workflow {

// What the operations view reads of a company template import.
struct TemplateImportSummary {
  std::string id;
  std::string name;
  std::string status;
  std::optional<std::string> message;
  std::uint64_t imported_count = 0;
  std::uint64_t failed_count = 0;
  std::string created_at;
  std::optional<std::string> completed_at;
};

operations::OperationsAuditEvent template_import_audit_event(const TemplateImportSummary& import);
operations::OperationsAuditEvent workflow_release_audit_event(const WorkflowReleaseRecord& release);

}  // namespace nuvra::domain::workflow
