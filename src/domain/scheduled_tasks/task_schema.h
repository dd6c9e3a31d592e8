// The app.db steps of the scheduled task store: its two tables, their rebuilds, the scheduler
// lock and slot columns, and the execution-ledger link with its guards and legacy back-fill.
#pragma once

#include "utils/error.h"

namespace nuvra::domain::scheduled_tasks {

Status register_scheduled_task_migrations();

}  // namespace nuvra::domain::scheduled_tasks
