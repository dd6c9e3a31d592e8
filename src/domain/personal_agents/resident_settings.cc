// Resident settings and update.
#include "domain/personal_agents/resident_settings.h"

#include <boost/json.hpp>

#include "domain/browser_extension/assistant_sites.h"
#include "domain/company/company_roles.h"
#include "domain/personal_agents/assistant_pause.h"
#include "domain/personal_agents/next_checks.h"
#include "domain/personal_agents/personal_agent_config.h"
#include "domain/personal_agents/personal_agent_roles.h"
#include "domain/personal_agents/residents.h"
#include "domain/scheduled_tasks/task_store.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::personal_agents {

namespace bj = boost::json;
namespace st = domain::scheduled_tasks;

namespace {

// Reads and changes the settings of one resident or group, whose state is split between a role row
// with its config JSON and an optional scheduled task. Loading resolves the role, refuses other
// purposes and looks up the task; the settings object is then derived from both, with the cadence
// worked out from the task instead of being stored by name. An update loads the same pair, saves
// the sites, checks the other inputs, writes the role, brings the task in line and applies the
// pause last. The role is read again before the reply, so the settings show what the database
// holds.
constexpr std::string_view kUnavailable = "resident_role_unavailable";

Result<std::optional<st::ScheduledTask>> schedule_of(std::string_view role_id) {
  NUVRA_TRY_LET(std::vector<st::ScheduledTask> tasks, st::list_scheduled_tasks(std::nullopt));
  return find_resident_schedule(tasks, role_id);
}

std::string cadence_of(const company::CompanyRole& role,
                       const std::optional<st::ScheduledTask>& task) {
  // Comes before the task is looked at: switching to self_paced pauses the task but leaves its old
  // schedule in place, so the resident would otherwise read as "none".
  if (is_resident_self_paced(role.config_json)) return "self_paced";
  // A task kept paused while the assistant itself runs is what cadence "none" leaves behind.
  if (!task || (task->status != "active" && !is_personal_agent_paused(role.config_json))) {
    return "none";
  }
  // These pairs mirror the ones parse_resident_cadence produces and must change together with
  // them. An interval of "2h" matches none and reads as "custom", a word that parser does not
  // accept back.
  if (task->schedule_type == "cron" && task->schedule_value == "0 9 * * *") return "daily_morning";
  if (task->schedule_type == "interval" && task->schedule_value == "1h") return "hourly";
  if (task->schedule_type == "interval" && task->schedule_value == "10m") return "every_10m";
  return "custom";
}

// Replaces what follows from the role (title, prompt, request text) and the schedule, and copies
// the task's other fields into the update so they stay as they were. The status is not part of it;
// callers set that separately.
Result<st::ScheduledTask> refresh_resident_schedule(
    const st::ScheduledTask& task, const company::CompanyRole& role,
    const std::pair<std::string, std::string>& schedule,
    const std::optional<std::string>& timezone) {
  st::ScheduledTaskUpdateInput up;
  up.id = task.id;
  up.title = role.title;
  up.description = task.description;
  up.prompt = role.mission_md;
  up.schedule_type = schedule.first;
  up.schedule_value = schedule.second;
  up.timezone = timezone ? timezone : task.timezone;
  up.backend = task.backend;
  up.backend_config_json = task.backend_config_json;
  up.target_kind = task.target_kind;
  up.target_ref = task.target_ref;
  up.project_id = task.project_id;
  up.company_id = task.company_id;
  // Starts from the stored payload so that other keys survive, such as the "roleId" written by
  // create_resident_schedule.
  bj::value payload = task.execution_payload_json.is_object() ? task.execution_payload_json
                                                              : bj::value(bj::object{});
  bj::value& agent = payload.as_object()["personalAgent"];
  if (!agent.is_object()) agent = bj::object{};
  agent.as_object()["request"] =
      "Do your scheduled check now. Your standing mission:\n" + role.mission_md;
  up.execution_payload_json = std::move(payload);
  return st::update_scheduled_task(up);
}

}  // namespace

Result<ResidentRecord> load_resident_role(std::string_view role_id) {
  // A blank id resolves to the default personal assistant, which the purpose check below then
  // turns away. An unknown id fails in the resolver with its own error text.
  NUVRA_TRY_LET(PersonalAgentScope scope, resolve_personal_agent_role(std::string(role_id)));
  const std::string purpose = personal_agent_purpose(scope.role.config_json);
  if (purpose != "resident" && purpose != "group") return fail(std::string(kUnavailable));
  NUVRA_TRY_LET(auto task, schedule_of(scope.role.id));
  return ResidentRecord{std::move(scope.role), std::move(task)};
}

std::vector<std::string> list_resident_sites(std::string_view role_id) {
  return browser_extension::assistant_site_list(
      browser_extension::load_agent_browser_instance_record(), role_id);
}

bj::value build_resident_settings(const company::CompanyRole& role,
                                  const std::optional<st::ScheduledTask>& task) {
  const bool self_paced = is_resident_self_paced(role.config_json);
  const bool active = task && task->status == "active";
  // A self-paced resident keeps its task paused on purpose, so only its own pause flag counts. For
  // the others an inactive task reads as paused too: cadence "none" gives true when a task is left
  // behind, but false when there never was one.
  const bool paused =
      is_personal_agent_paused(role.config_json) || (!self_paced && task && !active);
  return bj::object{
      {"roleId", role.id},
      {"name", role.title},
      {"mission", role.mission_md},
      {"color", personal_agent_color(role.config_json)},
      {"cadence", cadence_of(role, task)},
      {"paused", paused},
      {"nextCheck", read_planned_next_check(role.config_json)},
      {"scheduledTaskId", task ? bj::value(task->id) : bj::value(nullptr)},
      {"nextRunAt",
       active && task->next_run_at ? bj::value(*task->next_run_at) : bj::value(nullptr)},
      {"timezone", task && task->timezone ? bj::value(*task->timezone) : bj::value(nullptr)},
      {"sites", bj::value_from(list_resident_sites(role.id))}};
}

Result<bj::value> resident_role_settings(std::string_view role_id) {
  NUVRA_TRY_LET(ResidentRecord record, load_resident_role(role_id));
  return build_resident_settings(record.role, record.task);
}

Result<bj::value> update_resident_role(const ResidentRoleUpdateInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("personal_agent.resident_update"));
  NUVRA_TRY_LET(ResidentRecord record, load_resident_role(input.role_id));
  const std::string role_id = record.role.id;
  // Saved before the other inputs are checked: a later refusal keeps the new list.
  if (input.sites && !browser_extension::set_assistant_site_list(role_id, *input.sites)) {
    return fail("resident_role_invalid_sites");
  }
  std::optional<std::string> name, mission;
  if (input.name) {
    name = std::string(trim(*input.name));
    // The limits are those of create_resident_role, 40 for the name and 2000 for the mission,
    // taken after trimming. A blank value is refused, not treated as absent.
    if (name->empty() || char_count(*name) > 40) return fail("resident_role_invalid_input");
  }
  if (input.mission) {
    mission = std::string(trim(*input.mission));
    if (mission->empty() || char_count(*mission) > 2000) return fail("resident_role_invalid_input");
  }
  std::optional<std::string> cadence_text;
  ResidentCadence cadence;
  if (input.cadence) {
    cadence_text = std::string(trim(*input.cadence));
    // The parser knows nothing of purposes and would accept the word for a group, so the group is
    // refused here.
    if (*cadence_text == "self_paced" &&
        personal_agent_purpose(record.role.config_json) != "resident") {
      return fail("resident_role_invalid_input");
    }
    NUVRA_TRY_ASSIGN(cadence, parse_resident_cadence(*cadence_text));
  }
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  if (name || mission) {
    // An absent value is bound as NULL and COALESCE keeps the column. The mission fills both
    // summary and mission_md, as at creation. For a group the purpose condition matches no row,
    // which still counts as success.
    auto s = c.prepare(
        "UPDATE company_roles SET title = COALESCE(?2, title), summary = COALESCE(?3, summary), "
        "mission_md = COALESCE(?3, mission_md), updated_at = ?4 WHERE id = ?1 AND "
        "json_extract(config_json, '$.personalAgent.purpose') = 'resident'");
    bool bound = s && s->bind_text(1, role_id);
    bound = bound && (name ? s->bind_text(2, *name) : s->bind_null(2));
    bound = bound && (mission ? s->bind_text(3, *mission) : s->bind_null(3));
    if (!bound || !s->bind_text(4, now_rfc3339_millis()) || !s->run()) {
      return fail(std::string(kUnavailable));
    }
  }
  NUVRA_TRY_LET(company::CompanyRole role, company::get_company_role(c, role_id));
  std::optional<std::string> timezone;
  if (input.timezone && !is_blank(*input.timezone)) timezone = std::string(trim(*input.timezone));
  std::optional<st::ScheduledTask> task = record.task;
  // A schedule with a task rewrites and re-activates it; no schedule with a task only pauses it; a
  // schedule without a task creates one; neither leaves the tasks alone. Going from "hourly" to
  // "none" to "every_10m" therefore keeps one task id.
  if (cadence_text) {
    if (cadence.schedule && task) {
      NUVRA_TRY_ASSIGN(task, refresh_resident_schedule(*task, role, *cadence.schedule, timezone));
      NUVRA_TRY_ASSIGN(task, st::update_scheduled_task_status_tx(task->id, true));
    } else if (task) {
      NUVRA_TRY_ASSIGN(task, st::update_scheduled_task_status_tx(task->id, false));
    } else if (cadence.schedule) {
      const std::string project = personal_agent_text(role.config_json, "projectId");
      NUVRA_TRY_LET(std::string id,
                    create_resident_schedule(project, role.id, role.title, role.mission_md,
                                             *cadence.schedule, timezone));
      NUVRA_TRY_ASSIGN(task, st::load_scheduled_task(id));
    }
    // Written on each cadence change, so that leaving self_paced clears the flag; cadence_of would
    // otherwise go on reporting it.
    NUVRA_TRY(set_resident_self_paced(role_id, *cadence_text == "self_paced"));
  } else if (task && (name || mission)) {
    // Passes the task's own schedule back and leaves its status alone, so renaming a paused
    // resident does not start it.
    NUVRA_TRY_ASSIGN(
        task, refresh_resident_schedule(*task, role, {task->schedule_type, task->schedule_value},
                                        std::nullopt));
  }
  // Comes after the cadence step, so an explicit pause wins over the activation a new schedule
  // brings.
  if (input.paused) {
    NUVRA_TRY_LET(std::vector<AssistantPauseOutcome> outcomes,
                  set_assistants_paused(std::vector<std::string>{role_id}, *input.paused));
    if (!outcomes.empty() && outcomes.front().result == "failed") {
      return fail(outcomes.front().error.value_or(std::string(kUnavailable)));
    }
    // Pausing can change the task's status, so the copy held so far is replaced before the
    // settings are built from it.
    NUVRA_TRY_ASSIGN(task, schedule_of(role_id));
  }
  NUVRA_TRY_LET(company::CompanyRole now_role, company::get_company_role(c, role_id));
  return build_resident_settings(now_role, task);
}

}  // namespace nuvra::domain::personal_agents
