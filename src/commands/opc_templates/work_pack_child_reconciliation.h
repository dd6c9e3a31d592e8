// Whether a stored Work Pack run's child work still has to be reconciled by the settlement
// sweep: anything in flight, and any completed run whose delivery, receipt or evidence is not
// fully in place.
#pragma once

#include "domain/company/work_pack_runs.h"
#include "utils/error.h"

namespace nuvra::storage {
class Connection;
}  // namespace nuvra::storage

namespace nuvra::commands::opc_templates {

// Read-only, on the caller's connection (the workflow run detail on connections of its own).
// Loader failures are returned as their own texts; the cancelled-reconciliation event check
// fails with "inspect Work Pack child reconciliation: " and the cause. Problems with the
// deliverable's file are no errors: they answer true.
Result<bool> inspect_work_pack_child_reconciliation(storage::Connection& c,
                                                    const domain::company::WorkPackInstanceRun& run);

}  // namespace nuvra::commands::opc_templates
