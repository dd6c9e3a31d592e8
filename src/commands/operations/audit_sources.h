// The operations timeline's events of the workflow releases and the template import jobs,
// whose stores sit above the operations library.
#pragma once

#include <string>
#include <vector>

#include "domain/company/template_imports.h"
#include "domain/operations/audit_timeline.h"
#include "domain/workflow/release_records.h"

namespace nuvra::commands::operations {

// One "workflow" event per release of each workflow in `workflow_ids`, workflow by workflow in
// that order; releases of other workflows give none.
std::vector<domain::operations::OperationsAuditEvent> workflow_release_audit_events(
    const std::vector<std::string>& workflow_ids,
    const std::vector<domain::workflow::WorkflowReleaseRecord>& releases);

domain::operations::OperationsAuditEvent template_import_audit_event(
    const domain::company::TemplateImportJob& job);

// The releases of every defined workflow, and the local tenant's 50 newest import jobs.
domain::operations::OperationsAuditSources local_operations_audit_sources();

}  // namespace nuvra::commands::operations
