// Scheduled runs read through their execution link: the ledger run is the authority on the
// run's life, the domain row a projection of it.
#pragma once

#include "domain/scheduled_tasks/task_records.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::scheduled_tasks {

// Refuses an unlinked, exempted or mismatched run; otherwise the run with its status, start and
// finish taken from its ledger run. Writes nothing.
Result<ScheduledTaskRun> link_scheduled_task_run_execution(storage::Connection& c,
                                                           ScheduledTaskRun run);

// The store's name for the same check.
inline Result<ScheduledTaskRun> project_scheduled_run_from_ledger(storage::Connection& c,
                                                                  ScheduledTaskRun run) {
  return link_scheduled_task_run_execution(c, std::move(run));
}

}  // namespace nuvra::domain::scheduled_tasks
