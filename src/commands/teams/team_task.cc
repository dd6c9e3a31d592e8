// The team background task.
#include "commands/teams/team_task.h"

#include <atomic>
#include <chrono>

#include "commands/teams/team_commands.h"
#include "domain/teams/due_reminders.h"
#include "domain/teams/outbox_delivery.h"
#include "utils/background_task.h"
#include "utils/logging.h"
#include "utils/runtime.h"
#include "utils/time.h"

namespace nuvra::commands::teams {

namespace tm = domain::teams;

namespace {

// Each pass has its own try block, so an error or exception in the reminders does not keep the
// outbox pass from running. Nothing thrown by either pass leaves the cycle. A count of 0 is not
// logged, which keeps idle cycles quiet.
void run_cycle() {
  try {
    auto queued = tm::queue_team_due_reminders(nuvra::now());
    if (!queued) {
      log::log(log::Level::kWarn, tm::kDueLogTarget, "[TeamLedger] due reminders unavailable: {}",
               queued.error().text());
    } else if (*queued > 0) {
      log::log(log::Level::kInfo, tm::kDueLogTarget, "[TeamLedger] queued {} due reminder(s)",
               *queued);
    }
  } catch (...) {
    log::log(log::Level::kWarn, tm::kDueLogTarget, "[TeamLedger] due reminders interrupted");
  }
  try {
    auto sent = tm::run_background_outbox_pass(outbox_sender());
    if (!sent) {
      log::log(log::Level::kWarn, tm::kDueLogTarget, "[TeamOutbox] background pass unavailable: {}",
               sent.error().text());
    } else if (*sent > 0) {
      log::log(log::Level::kInfo, tm::kDueLogTarget, "[TeamOutbox] sent {} released email(s)",
               *sent);
    }
  } catch (...) {
    log::log(log::Level::kWarn, tm::kDueLogTarget,
             "[TeamOutbox] background pass unavailable: team_outbox_pass_worker_failed: "
             "interrupted");
  }
}

}  // namespace

void start_team_ledger_due_pass_once() {
  static std::atomic<bool> started{false};
  // exchange sets the flag and returns its former value in one step. Of two threads arriving
  // together, one sees false and starts the task, and the other sees true and returns.
  if (started.exchange(true)) return;
  // The cycle reports ok whatever happened inside it, so the task runner never sees a failed pass;
  // the log is where failures show.
  start_background_task_once(runtime::Runtime::shared(),
                             BackgroundTask{"team_ledger_due_pass", std::chrono::seconds(180),
                                            [] {
                                              run_cycle();
                                              return ok();
                                            },
                                            "", std::chrono::seconds(60)});
}

}  // namespace nuvra::commands::teams
