// The personal follow-up worker.
#include "commands/scheduled_tasks/background_workers.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <set>
#include <string_view>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "commands/scheduled_tasks/run_entry.h"
#include "commands/scheduled_tasks/run_finish.h"
#include "commands/workflow/personal_brief_route.h"
#include "domain/connectors/service/private_brief.h"
#include "domain/connectors/service/private_brief_context.h"
#include "domain/connectors/store/sync_states.h"
#include "domain/execution/personal_followup.h"
#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/task_store.h"
#include "domain/scheduled_tasks/work_pack_runs.h"
#include "platform/environment.h"
#include "storage/app_database.h"
#include "storage/rows.h"
#include "utils/background_task.h"
#include "utils/json_helpers.h"
#include "utils/json_members.h"
#include "utils/logging.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace st = domain::scheduled_tasks;
namespace json = boost::json;
namespace connectors_service = domain::connectors::service;
namespace connectors_store = domain::connectors::store;
// The log target that the tick and the worker below both pass, so that their messages can be
// filtered together.
constexpr std::string_view kFollowupLog =
    "nuvra::commands::scheduled_tasks::personal_followup_worker";

// The work sits in an inner lambda so that a failure to open the database, prepare the statement
// or read a row comes back to one place, where it is replaced by the single code that callers see.
Result<std::vector<std::string>> scan_personal_followup_tasks() {
  auto scan = [&]() -> Result<std::vector<std::string>> {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    // Only ids leave the query, because each task is loaded again just before it is observed. A
    // config without the activation member extracts as SQL NULL, which matches neither listed
    // value, so such tasks drop out. Ordering by id keeps the choice of 20 stable from one tick to
    // the next.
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

// Repeats the activation test of the scan's SQL on the loaded config. A missing member or one that
// is not a string counts as not followed.
bool activation_followed(const json::value& backend_config) {
  const json::value* v = json_at_pointer(backend_config, "/personalDelegationActivation");
  return v && v->is_string() && (v->get_string() == "confirmed" || v->get_string() == "paused");
}

// The task again, on its own connection, when it is still a delegation the follow-up watches.
Result<std::optional<st::ScheduledTask>> load_personal_followup_task(const std::string& task_id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(st::ScheduledTask task, st::get_scheduled_task(c, task_id));
  // The row may have changed since its id was scanned, so the scan's conditions are tested again
  // here. The empty optional means the task is no longer watched, which callers treat as a skip,
  // while a failed read stays an error.
  if (task.status != "active" || task.archived_at || task.target_kind != "work_pack_instance" ||
      !activation_followed(task.backend_config_json)) {
    return std::optional<st::ScheduledTask>();
  }
  return std::optional<st::ScheduledTask>(std::move(task));
}

// The watched threads' history read through the delegation's pinned Gmail grant, on the brief
// context of the instance's project and role.
Result<json::value> sync_personal_followup_source(
    const json::value& request, const connectors_service::PrivateBriefConnectionPin& pin,
    std::string_view project_id, std::string_view role_id) {
  const connectors_service::PrivateBriefServices& services =
      commands::workflow::program_brief_services();
  const connectors_service::PrivateBriefContextRequest context{
      pin, std::string(project_id), std::string(role_id), "message.read", {}};
  // An error returned here does not end the observation: the caller turns it into a source state
  // with unavailable coverage.
  NUVRA_TRY_LET(json::object synced,
                connectors_service::sync_gmail_thread_history(services, context, request));
  return json::value(std::move(synced));
}

// The list is taken whole or not at all: ["a", 1] gives an empty list, not ["a"]. A missing value
// or one that is not an array gives an empty list too.
std::vector<std::string> text_list(const json::value* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const json::value& item : v->get_array()) {
    if (!item.is_string()) return {};
    out.emplace_back(item.get_string());
  }
  return out;
}

// Returns a copy, with JSON null standing for both an absent key and a value that is not an
// object, so callers can store the result without testing it first.
json::value member_or_null(const json::value& o, std::string_view key) {
  const json::value* v = o.is_object() ? o.get_object().if_contains(key) : nullptr;
  return v ? *v : json::value(nullptr);
}

// The newest run's slot key and the status of the work still going on for it.
Result<std::pair<std::string, std::optional<std::string>>> active_run_observation(
    const std::string& task_id) {
  NUVRA_TRY_LET(auto newest, st::list_scheduled_task_runs(task_id, 1));
  // A task that has not run yet is a normal case, with an empty slot key and no active status.
  if (newest.empty()) return std::pair<std::string, std::optional<std::string>>{"", std::nullopt};
  const st::ScheduledTaskRun& run = newest.front();
  std::pair<std::string, std::optional<std::string>> out{run.schedule_slot_key.value_or(""),
                                                         std::nullopt};
  // The scheduled run's own state comes first. Once it is no longer "running", the Work Pack run
  // it points to is asked, since that work can outlast it: a finished run linked to one in
  // "waiting_approval" reports "waiting_approval".
  if (run.status == "running") {
    out.second = run.status;
  } else if (run.execution_ref_kind == "work_pack_instance_run" && run.execution_ref_id) {
    NUVRA_TRY_LET(auto linked, st::get_work_pack_run(*run.execution_ref_id));
    static const std::set<std::string> kActive = {"queued", "running", "blocked",
                                                  "waiting_approval", "reconcile_required"};
    // A linked run that is gone, or whose status is outside the set, leaves the status empty,
    // which means nothing is going on.
    if (linked && kActive.contains(linked->status)) out.second = linked->status;
  }
  return out;
}

// One observation: true when it completed, false when the task was skipped.
Result<bool> observe_personal_followup_task(const std::string& task_id) {
  // The loaded value is dropped; the call counts for its failure, which ends the observation
  // before the quieter skip checks below.
  NUVRA_TRY_LET(st::ScheduledTask read, st::load_scheduled_task(task_id));
  (void)read;
  NUVRA_TRY_LET(std::optional<st::ScheduledTask> first, load_personal_followup_task(task_id));
  if (!first) return false;
  const st::ScheduledTask& task = *first;
  // A followed task without a target is an error, not a skip, so the tick logs it.
  if (!task.target_ref || is_blank(*task.target_ref)) {
    return fail("personal_followup_instance_required");
  }
  NUVRA_TRY_LET(st::WorkPackInstanceRow instance,
                st::get_work_pack_instance(trim(*task.target_ref)));
  // A paused or archived instance stops the watch quietly, even though the task itself is still
  // active.
  if (instance.archived_at || instance.status == "paused" || instance.status == "archived") {
    return false;
  }
  const json::value& config = instance.runtime_snapshot;
  // Only a mode that is exactly this string is skipped; a missing mode or one of another type goes
  // on to the connection checks.
  if (const json::value* mode = json_at_pointer(config, "/personalBrief/source/inputMode");
      mode && mode->is_string() && mode->get_string() == "inbox_triage") {
    return false;
  }
  const json::value* pin_json = json_at_pointer(config, "/personalBrief/connections/gmail");
  // A missing pin is handed over as JSON null, so missing and malformed pins are both left to the
  // record reader to judge.
  auto pin = from_json_value<connectors_service::PrivateBriefConnectionPin>(
      pin_json ? *pin_json : json::value(nullptr));
  // The parsed snapshot kept the last value of a key its text names twice; the pin refuses it.
  const std::optional<std::string_view> doubled_pin =
      instance.runtime_snapshot_text
          ? nuvra::json::doubled_member_text(*instance.runtime_snapshot_text, "personalBrief",
                                             {"connections", "gmail"})
          : std::nullopt;
  // The parsed pin must read in either case. The text is read as a second test only when a doubled
  // member was found in it.
  if (!pin || (doubled_pin &&
               !from_json_text<connectors_service::PrivateBriefConnectionPin>(*doubled_pin))) {
    return fail("personal_followup_binding_invalid");
  }
  // Both ids are dereferenced for the source read below, so they must be present from here on.
  if (!instance.project_id || !instance.role_id) return fail("personal_followup_scope_required");

  // The checkpoint store scopes a key by the connection instance it names, so the key names
  // the delegation's Gmail connection.
  const std::string key = "gmail:" + pin->instance_id;
  // Loaded before the sync because it describes the previous tick: its checkpoint is where the
  // read resumes, and its summary and sync time later show which changes are still pending.
  NUVRA_TRY_LET(auto checkpoint, connectors_store::load_content_sync_checkpoint(key));

  const json::value* account = json_at_pointer(config, "/personalBrief/source/accountEmail");
  const json::value* threads = json_at_pointer(config, "/personalBrief/source/threadIds");
  // Members with no value are sent as null instead of being left out; on the first observation
  // that includes the checkpoint.
  const json::value request =
      json::object{{"accountEmail", account ? *account : json::value(nullptr)},
                   {"threadIds", threads ? *threads : json::value(nullptr)},
                   {"lookbackDays", 7},
                   {"checkpoint", checkpoint ? checkpoint->checkpoint : json::value(nullptr)}};
  // A failed read is turned into data instead of being returned, so that the decision and the
  // checkpoint write below still take place and the failure is recorded.
  json::value synced;
  if (auto got =
          sync_personal_followup_source(request, *pin, *instance.project_id, *instance.role_id)) {
    synced = std::move(*got);
  } else {
    synced = json::object{{"coverage", "unavailable"},
                          {"issues", json::array{json::value(got.error().text())}}};
  }

  // The task is read again because the sync may have taken a while and the decision must rest on
  // the settings it began with. Nothing has been written by this function yet, so leaving here
  // keeps the old checkpoint for the next tick.
  NUVRA_TRY_LET(std::optional<st::ScheduledTask> second, load_personal_followup_task(task_id));
  if (!second || second->updated_at != task.updated_at || second->target_ref != task.target_ref ||
      second->backend_config_json != task.backend_config_json ||
      second->execution_payload_json != task.execution_payload_json) {
    return false;  // edited meanwhile: the next tick looks again
  }

  std::vector<std::string> pending;
  if (checkpoint) pending = text_list(json_at_pointer(checkpoint->summary, "/pendingChangeRefs"));
  std::vector<std::string> consumed;
  // Pending changes count as handled when one of the five listed runs succeeded and finished after
  // the last sync. With a sync at 10:00, a success at 10:05 consumes all pending refs and one at
  // 09:55 consumes none. Without an earlier sync time nothing is consumed.
  if (checkpoint && checkpoint->last_sync_at) {
    NUVRA_TRY_LET(auto recent, st::list_scheduled_task_runs(task_id, 5));
    for (const st::ScheduledTaskRun& r : recent) {
      if (r.status == "success" && r.finished_at && *r.finished_at > *checkpoint->last_sync_at) {
        consumed = pending;
        break;
      }
    }
  }
  NUVRA_TRY_LET(auto active, active_run_observation(task_id));

  domain::execution::PersonalFollowupContext context;
  // The follow-up is keyed by the Work Pack instance, not by the scheduled task.
  context.followup_key = instance.id;
  context.activation = "confirmed";
  context.time_zone = task.timezone.value_or("UTC");
  context.dispatched_change_refs = std::move(consumed);
  context.pending_change_refs = std::move(pending);
  context.active_run_status = active.second;
  // Copied, not moved, because the checkpoint write below still reads issues, unprocessed refs and
  // the next checkpoint from it.
  context.source_state = synced;
  context.now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  const domain::execution::PersonalFollowupObservation decision =
      domain::execution::observe_personal_followup(context);
  // An unobserved decision leaves before a run is started or the checkpoint is touched.
  if (!decision.observed) return false;

  std::optional<st::ScheduledTaskRun> started;
  // The run is started before the checkpoint is written. If starting fails, the function returns
  // with the old checkpoint in place, so the next tick reads from the same point again.
  if (decision.dispatch) {
    NUVRA_TRY_ASSIGN(started, st::start_scheduled_task_owner_run(task, decision.dispatch->trigger,
                                                                 decision.dispatch->dispatch_key));
  }
  connectors_store::ContentSyncCheckpointWrite write;
  write.sync_key = key;
  write.connector_id = "gmail";
  write.sync_mode = "gmail_thread_history";
  write.status = decision.coverage_available ? "succeeded" : "failed";
  // This summary is what the next observation reads its pending refs from, so the decision's own
  // members are kept and the two sync members are set on top of them.
  json::object summary =
      decision.observation.is_object() ? decision.observation.get_object() : json::object();
  summary["issues"] = member_or_null(synced, "issues");
  summary["unprocessedRefs"] = member_or_null(synced, "unprocessedRefs");
  write.summary = std::move(summary);
  // The position moves on only after available coverage and only to an object. In the other cases
  // no new checkpoint is set on the write, and a failed read records an error code instead.
  if (decision.coverage_available) {
    const json::value next = member_or_null(synced, "nextCheckpoint");
    if (next.is_object()) write.checkpoint = next;
  } else {
    write.last_error = "personal_followup_sync_unavailable";
  }
  NUVRA_TRY(connectors_store::upsert_content_sync_checkpoint(write));

  // The work itself runs last, after the checkpoint is stored. `started` is set only inside the
  // dispatch branch above, so the dispatch can be dereferenced here, and the run request carries
  // the same trigger and key the run was started with.
  if (started) {
    ScheduledRunRequest run{task, decision.dispatch->trigger, "scheduled_task.daemon_run",
                            decision.dispatch->dispatch_key, false};
    NUVRA_TRY(run_scheduled_task(run));
  }
  return true;
}

}  // namespace

std::chrono::seconds personal_followup_interval(std::optional<std::string_view> value) {
  constexpr std::chrono::seconds kDefault{900};
  if (!value || value->empty()) return kDefault;
  std::string_view digits = *value;
  // One plus sign is removed at most; in "++90" the second one fails the digit test and gives the
  // default.
  if (digits.front() == '+') digits.remove_prefix(1);
  // Leading zeros may make the text longer than any u64 is written; the overflow test below
  // alone decides what is too large.
  if (digits.empty()) return kDefault;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefault;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n at 1844674407370955161 a final digit 5 still
    // fits, giving the largest u64, while a 6 is refused and the default returned.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return kDefault;
    n = n * 10 + d;
  }
  // Valid numbers are clamped, not refused: "0" and "30" give 60, "+0120" gives 120 and "5000"
  // gives 900. Text such as "15m" has already returned the default.
  return std::chrono::seconds(std::clamp<std::uint64_t>(n, 60, 900));
}

Result<std::uint32_t> run_personal_followup_tick() {
  // A failed scan is the only error this tick returns; failures of single delegations are handled
  // inside the loop.
  NUVRA_TRY_LET(std::vector<std::string> ids, scan_personal_followup_tasks());
  std::uint32_t observed = 0;
  for (const std::string& id : ids) {
    auto observation = observe_personal_followup_task(id);
    // One delegation's failure is logged by task id and the loop goes on, so it cannot keep the
    // others from being observed. Skipped tasks are neither logged nor counted.
    if (!observation) {
      NUVRA_LOG_WARN(kFollowupLog, "[PersonalFollowup] delegation observation failed task_id={}",
                     id);
    } else if (*observation) {
      ++observed;
    }
  }
  if (observed > 0) {
    NUVRA_LOG_INFO(kFollowupLog, "[PersonalFollowup] observed {} delegations", observed);
  }
  return observed;
}

void start_personal_followup_worker_once() {
  static std::atomic<bool> started{false};
  // The exchange sets the flag and reads its old value in one step, so of several threads calling
  // at once only one goes on to start the worker.
  if (started.exchange(true)) return;
  // The variable is read once, here, so a changed interval takes effect only after the process
  // restarts.
  const std::chrono::seconds interval =
      personal_followup_interval(platform::env_raw_text("NUVRA_PERSONAL_FOLLOWUP_INTERVAL_SECS"));
  start_background_task_once(
      runtime::Runtime::shared(),
      BackgroundTask{"scheduled_task.personal_followup", interval,
                     []() -> Status {
                       // The turn reports success even when the tick failed, and leaves the retry
                       // to the next interval.
                       if (auto tick = run_personal_followup_tick(); !tick) {
                         NUVRA_LOG_WARN(kFollowupLog,
                                        "[PersonalFollowup] follow-up tick unavailable; retrying");
                       }
                       return ok();
                     },
                     "", std::chrono::seconds(60)});
}

}  // namespace nuvra::commands::scheduled_tasks
