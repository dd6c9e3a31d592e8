// Assistant pause and resume, approval mode and command target.
#include "domain/personal_agents/assistant_pause.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/company/company_roles.h"
#include "domain/company/local_tenant.h"
#include "domain/personal_agents/job_queue.h"
#include "domain/personal_agents/next_checks.h"
#include "domain/personal_agents/personal_agent_config.h"
#include "domain/personal_agents/personal_agent_roles.h"
#include "domain/scheduled_tasks/task_store.h"
#include "domain/shared_helpers/assistant_pause.h"
#include "storage/app_database.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::domain::personal_agents {

namespace bj = boost::json;
namespace st = domain::scheduled_tasks;

namespace {

// Switches assistants between paused and running, and sets two choices stored in a role's config.
// Pausing stops the active schedule, writes a record into the role's config saying whether it did
// so, and then cancels the role's scheduled jobs; resuming reads that record to decide whether the
// schedule may start again. The bulk call runs the single one for each assistant, turns failures
// into outcome rows and writes one audit line for all. The config updates here share one helper,
// whose SQL must number its parameters in a fixed order.
constexpr std::string_view kRoleUnavailable = "resident_role_unavailable";

// The title is kept beside the id so that an assistant whose pause fails can still be reported by
// name.
struct Eligible {
  std::string id;
  std::string title;
};

// Lists the tenant's active, unarchived residents and groups, oldest first. The personal assistant
// has another purpose and so is not included in a bulk pause. Rows whose config is not valid JSON
// are left out.
Result<std::vector<Eligible>> eligible_assistants(storage::Connection& c,
                                                  std::string_view tenant_id) {
  auto s = c.prepare(
      "SELECT id, title FROM company_roles WHERE tenant_id = ?1 AND status = 'active' AND "
      "archived_at IS NULL AND json_valid(config_json) AND json_extract(config_json, "
      "'$.personalAgent.purpose') IN ('resident', 'group') ORDER BY created_at ASC");
  if (!s || !s->bind_text(1, tenant_id)) return fail(std::string(kRoleUnavailable));
  std::vector<Eligible> out;
  for (;;) {
    auto step = s->step();
    // An error part way discards the rows read so far, so a caller never takes a partial list for
    // the full one.
    if (!step) return fail(std::string(kRoleUnavailable));
    if (*step != storage::StepResult::kRow) break;
    out.push_back({s->column_text(0), s->column_text(1)});
  }
  return out;
}

// Each named id once, in byte order, with the title of the first active role of that id; an id
// that no such role has keeps an empty title.
std::vector<Eligible> pair_assistant_ids_with_titles(std::set<std::string> ids,
                                                     const std::vector<Eligible>& rows) {
  std::vector<Eligible> pairs;
  pairs.reserve(ids.size());
  for (const std::string& id : ids) {
    auto found =
        std::find_if(rows.begin(), rows.end(), [&](const Eligible& e) { return e.id == id; });
    pairs.push_back({id, found != rows.end() ? found->title : std::string()});
  }
  return pairs;
}

// Binds the role id as ?1, then the value if there is one, then the current time if the SQL names
// one more parameter. Pausing has a value, so its time is ?3; resuming has none, so its time is
// ?2; the key setter has a value and no ?3, so no time is bound and updated_at stays as it was.
// New SQL has to keep this order.
Status update_role(storage::Connection& c, std::string_view sql, std::string_view role_id,
                   std::optional<std::string_view> value, std::string_view error) {
  auto s = c.prepare(sql);
  if (!s || !s->bind_text(1, role_id)) return fail(std::string(error));
  int next = 2;
  if (value && !s->bind_text(next++, *value)) return fail(std::string(error));
  if (sql.find("?" + std::to_string(next)) != std::string_view::npos &&
      !s->bind_text(next, format_rfc3339(now()))) {
    return fail(std::string(error));
  }
  if (!s->run()) return fail(std::string(error));
  return ok();
}

}  // namespace

// Matches on the role id inside the task's payload and returns a copy of the first unarchived
// match. The status is not looked at, because resuming needs to find a schedule that is paused.
std::optional<st::ScheduledTask> find_resident_schedule(const std::vector<st::ScheduledTask>& tasks,
                                                        std::string_view role_id) {
  for (const st::ScheduledTask& task : tasks) {
    if (task.archived_at) continue;
    const bj::object* payload = task.execution_payload_json.if_object();
    const bj::value* agent = payload ? payload->if_contains("personalAgent") : nullptr;
    const bj::object* ao = agent ? agent->if_object() : nullptr;
    const bj::value* id = ao ? ao->if_contains("roleId") : nullptr;
    if (id && id->is_string() && id->get_string() == role_id) return task;
  }
  return std::nullopt;
}

// Queued jobs are cancelled before the claimed ones are read, so a job claimed just before the
// cancel still shows up in the second list and gets a stop. The flag says that a stop was sent to
// at least one job.
Result<CancelledScheduledJobs> cancel_scheduled_personal_agent_jobs(storage::Connection& c,
                                                                    std::string_view role_id) {
  NUVRA_TRY_LET(std::vector<std::string> cancelled, cancel_queued_schedule_jobs(c, role_id));
  NUVRA_TRY_LET(std::vector<std::string> running, claimed_schedule_job_ids(c, role_id));
  for (const std::string& id : running) send_personal_agent_job_stop(id);
  return CancelledScheduledJobs{cancelled.size(), !running.empty()};
}

Result<AssistantPauseOutcome> set_assistant_paused(std::string_view role_id, bool paused,
                                                   bool explicit_ids) {
  company::CompanyRole role;
  {
    // The block closes this connection before the scheduled tasks are read; a second one is opened
    // further down for the writes. Any failure to read the role is reported as not found.
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    auto read = company::get_company_role(c, role_id);
    if (!read) return fail("assistant_not_found");
    role = std::move(*read);
  }
  const std::string purpose = personal_agent_purpose(role.config_json);
  if (purpose != "resident" && purpose != "group") return fail("assistant_not_pausable");
  NUVRA_TRY_LET(std::vector<st::ScheduledTask> tasks, st::list_scheduled_tasks(std::nullopt));
  const std::optional<st::ScheduledTask> schedule = find_resident_schedule(tasks, role_id);
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // Taken from the config read at the start. That copy is not refreshed after the updates below,
  // so it still holds the pause record when resuming needs it.
  const bool was_paused = is_personal_agent_paused(role.config_json);
  AssistantPauseOutcome out{std::string(role_id), role.title, "", 0, false, std::nullopt};
  if (paused) {
    // Must return before anything is written. A second pause would find the schedule already
    // stopped and record false, and a later bulk resume would then leave it stopped.
    if (was_paused) {
      out.result = "already_paused";
      return out;
    }
    // True only if this call stopped the schedule. One that was already inactive gives false, so
    // that resuming does not start what pausing did not stop.
    bool paused_schedule = false;
    if (schedule && schedule->status == "active") {
      NUVRA_TRY(st::update_scheduled_task_status_tx(schedule->id, false));
      paused_schedule = true;
    }
    const std::string record =
        json::write(bj::object{{"at", format_rfc3339(now())}, {"pausedSchedule", paused_schedule}});
    // json(?2) stores the record as an object. Bound as plain text it would become a string, and
    // resuming, which looks for an object, would not find the flag.
    NUVRA_TRY(update_role(c,
                          "UPDATE company_roles SET config_json = json_set(config_json, "
                          "'$.personalAgent.paused', json(?2)), updated_at = ?3 WHERE id = ?1",
                          role_id, record, kRoleUnavailable));
    NUVRA_TRY(write_personal_agent_key(c, role_id, "nextCheck", std::nullopt));
    // Comes after the schedule is stopped and the role is marked, so jobs queued while those steps
    // ran are caught as well.
    NUVRA_TRY_LET(CancelledScheduledJobs jobs, cancel_scheduled_personal_agent_jobs(c, role_id));
    out.result = "paused";
    out.cancelled_jobs = jobs.cancelled;
    out.stopped_run = jobs.stopped_run;
    return out;
  }
  if (was_paused) {
    NUVRA_TRY(update_role(c,
                          "UPDATE company_roles SET config_json = json_remove(config_json, "
                          "'$.personalAgent.paused'), updated_at = ?2 WHERE id = ?1",
                          role_id, std::nullopt, kRoleUnavailable));
  }
  // An assistant named by the caller gets its schedule back in any case; in a resume of all, only
  // if the pause record says the pause stopped it. For example, a schedule already inactive before
  // the pause has false recorded, so resuming all ends in "schedule_kept_paused".
  bool restore = explicit_ids;
  if (const bj::object* agent = personal_agent_object(role.config_json)) {
    const bj::value* record = agent->if_contains("paused");
    const bj::object* ro = record ? record->if_object() : nullptr;
    const bj::value* flag = ro ? ro->if_contains("pausedSchedule") : nullptr;
    restore = restore || (flag && flag->is_bool() && flag->get_bool());
  }
  const bool non_active = schedule && schedule->status != "active";
  const bool self_paced = is_resident_self_paced(role.config_json);
  if (non_active) {
    // A self-paced resident keeps its schedule stopped even when named explicitly. Its pause mark
    // has been removed by now all the same.
    if (restore && !self_paced) {
      NUVRA_TRY(st::update_scheduled_task_status_tx(schedule->id, true));
      out.result = "resumed";
    } else {
      out.result = "schedule_kept_paused";
    }
  } else {
    // With no schedule, or one that is already active, the result depends only on whether the role
    // carried a pause mark.
    out.result = was_paused ? "resumed" : "already_running";
  }
  return out;
}

// Fails as a whole only if the store, tenant or list of assistants cannot be read. After that,
// each assistant's error goes into its own row and the loop carries on.
Result<std::vector<AssistantPauseOutcome>> set_assistants_paused(
    const std::optional<std::vector<std::string>>& role_ids, bool paused) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(company::LocalTenantContext ctx, company::ensure_local_tenant(c));
  NUVRA_TRY_LET(std::vector<Eligible> eligible, eligible_assistants(c, ctx.tenant_id));
  // Named ids: each once, in byte order; one that is no resident or group stays in the list
  // and ends "failed", so the caller sees it was not paused.
  std::vector<Eligible> work;
  // A missing list means all eligible assistants, whereas an empty list counts as explicit and
  // changes none.
  const bool explicit_ids = role_ids.has_value();
  if (!role_ids) {
    work = eligible;
  } else {
    work = pair_assistant_ids_with_titles(std::set<std::string>(role_ids->begin(), role_ids->end()),
                                          eligible);
  }
  std::vector<AssistantPauseOutcome> outcomes;
  std::vector<shared_helpers::AssistantPauseOutcome> audited;
  for (const Eligible& entry : work) {
    auto outcome = set_assistant_paused(entry.id, paused, explicit_ids);
    if (outcome) {
      outcomes.push_back(std::move(*outcome));
    } else {
      outcomes.push_back({entry.id, entry.title, "failed", 0, false, outcome.error().text()});
    }
    // The reference points into the vector and is used up before the next push_back, which may
    // move the elements.
    const AssistantPauseOutcome& o = outcomes.back();
    audited.push_back({o.role_id, o.title, o.result, o.error});
  }
  std::string listed;
  for (const std::string& entry : shared_helpers::format_assistant_pause_entries(audited)) {
    if (!listed.empty()) listed += ",";
    listed += entry;
  }
  storage::append_manager_audit_line(
      "personal_agent.assistant_pause",
      fmt::format("paused={}, assistants={}", paused ? "true" : "false", listed));
  return outcomes;
}

namespace {

// The key is formatted into the SQL text and must therefore be a fixed name from the code, as in
// both callers below; the value and role id are bound. The value has to equal an accepted one
// exactly, which is checked before the role is resolved.
Result<std::string> set_agent_key(std::string_view operation, std::string_view invalid,
                                  std::string_view key, const std::optional<std::string>& role_id,
                                  std::string_view value,
                                  std::initializer_list<std::string_view> accepted) {
  NUVRA_TRY(storage::guard_read_only_write(operation));
  if (std::find(accepted.begin(), accepted.end(), value) == accepted.end()) {
    return fail(std::string(invalid));
  }
  NUVRA_TRY_LET(PersonalAgentScope scope, resolve_personal_agent_role(role_id));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  const std::string sql = fmt::format(
      "UPDATE company_roles SET config_json = json_set(config_json, '$.personalAgent.{}', ?2) "
      "WHERE id = ?1",
      key);
  NUVRA_TRY(update_role(c, sql, scope.role.id, value, kRoleUnavailable));
  return std::string(value);
}

}  // namespace

Result<std::string> set_assistant_approval_mode(const std::optional<std::string>& role_id,
                                                std::string_view mode) {
  return set_agent_key("personal_agent.approval_mode", "assistant_approval_mode_invalid",
                       "approvalMode", role_id, mode, {"full_access", "ask"});
}

Result<std::string> set_assistant_command_target(const std::optional<std::string>& role_id,
                                                 std::string_view target) {
  return set_agent_key("personal_agent.command_target", "assistant_command_target_invalid",
                       "commandTarget", role_id, target, {"host", "vm"});
}

}  // namespace nuvra::domain::personal_agents
