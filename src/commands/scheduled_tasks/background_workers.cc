// The personal follow-up worker.
#include "commands/scheduled_tasks/background_workers.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <vector>

#include "commands/scheduled_tasks/run_finish.h"
#include "domain/scheduled_tasks/task_store.h"
#include "domain/scheduled_tasks/work_pack_runs.h"
#include "platform/environment.h"
#include "storage/app_database.h"
#include "storage/rows.h"
#include "utils/background_task.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace st = domain::scheduled_tasks;
constexpr std::string_view kFollowupLog =
    "nuvra::commands::scheduled_tasks::personal_followup_worker";

Result<std::vector<std::string>> scan_personal_followup_tasks() {
  auto scan = [&]() -> Result<std::vector<std::string>> {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    NUVRA_TRY_LET(storage::Statement st,
                  c.prepare("SELECT id FROM scheduled_tasks WHERE target_kind = "
                            "'work_pack_instance' AND archived_at IS NULL AND status = 'active' "
                            "AND json_extract(backend_config_json, "
                            "'$.personalDelegationActivation') IN ('confirmed', 'paused') ORDER "
                            "BY id LIMIT 20"));
    return storage::collect_rows(
        st, [](storage::Statement& row) -> Result<std::string> { return row.column_text(0); }, "",
        "");
  };
  auto ids = scan();
  if (!ids) return fail("personal_followup_scan_failed");
  return ids;
}

// The steps of one observation this build can take: the task, still eligible, and its Work
// Pack instance, which no store here can give.
Status observe_personal_followup_task(const std::string& task_id) {
  NUVRA_TRY_LET(st::ScheduledTask task, st::load_scheduled_task(task_id));
  if (task.status != "active" || task.target_kind != "work_pack_instance") return ok();
  if (!task.target_ref || is_blank(*task.target_ref)) {
    return fail("personal_followup_instance_required");
  }
  NUVRA_TRY(st::get_work_pack_instance(trim(*task.target_ref)));
  return fail("personal_followup_sync_unavailable");
}

}  // namespace

std::chrono::seconds personal_followup_interval(std::optional<std::string_view> value) {
  constexpr std::chrono::seconds kDefault{900};
  if (!value || value->empty()) return kDefault;
  std::string_view digits = *value;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 20) return kDefault;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefault;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return kDefault;
    n = n * 10 + d;
  }
  return std::chrono::seconds(std::clamp<std::uint64_t>(n, 60, 900));
}

Result<std::uint32_t> run_personal_followup_tick() {
  NUVRA_TRY_LET(std::vector<std::string> ids, scan_personal_followup_tasks());
  std::uint32_t observed = 0;
  for (const std::string& id : ids) {
    if (Status s = observe_personal_followup_task(id); !s) {
      NUVRA_LOG_WARN(kFollowupLog, "[PersonalFollowup] delegation observation failed task_id={}",
                     id);
    }
  }
  if (observed > 0) {
    NUVRA_LOG_INFO(kFollowupLog, "[PersonalFollowup] observed {} delegations", observed);
  }
  return observed;
}

void start_personal_followup_worker_once() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  const std::chrono::seconds interval =
      personal_followup_interval(platform::env_raw_text("NUVRA_PERSONAL_FOLLOWUP_INTERVAL_SECS"));
  start_background_task_once(
      runtime::Runtime::shared(),
      BackgroundTask{"scheduled_task.personal_followup", interval,
                     []() -> Status {
                       if (auto tick = run_personal_followup_tick(); !tick) {
                         NUVRA_LOG_WARN(kFollowupLog,
                                        "[PersonalFollowup] follow-up tick unavailable; retrying");
                       }
                       return ok();
                     },
                     "", std::chrono::seconds(60)});
}

}  // namespace nuvra::commands::scheduled_tasks
