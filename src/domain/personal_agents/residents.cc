// Resident roles, the personal agent list, outcomes and inbox hand-offs.
#include "domain/personal_agents/residents.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/browser_extension/assistant_sites.h"
#include "domain/company/companies_projects.h"
#include "domain/company/company_role_service.h"
#include "domain/company/company_roles.h"
#include "domain/company/default_company.h"
#include "domain/company/default_workspace.h"
#include "domain/company/local_tenant.h"
#include "domain/company/personal_agent_scope.h"
#include "domain/execution/assistant_attention.h"
#include "domain/inbox/inbox_store.h"
#include "domain/personal_agents/assistant_groups.h"
#include "domain/personal_agents/assistant_handoffs.h"
#include "domain/personal_agents/assistant_pause.h"
#include "domain/personal_agents/next_checks.h"
#include "domain/personal_agents/personal_agent_config.h"
#include "domain/personal_agents/personal_agent_open.h"
#include "domain/personal_agents/personal_agent_roles.h"
#include "domain/personal_agents/resident_settings.h"
#include "domain/scheduled_tasks/task_store.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage/rows.h"
#include "storage/sqlite.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::personal_agents {

namespace bj = boost::json;
namespace st = domain::scheduled_tasks;

namespace {

// Creates residents, lists the assistants with a state and a sort order, archives them, and turns
// a finished job into a stored outcome and an inbox task. Creation checks its inputs, commits a
// project and a role in one transaction, then opens the agent and adds pacing, sites and schedule
// as separate steps. The role's config JSON is the shared state: record_resident_outcome writes
// "lastOutcome", mark_resident_role_seen writes "lastSeenAt", and the list compares the two to
// tell whether a result is new. The recorded outcome is also what hand_off_resident_outcome uses
// to open, update or close the inbox task.
constexpr std::string_view kLog = "nuvra::commands::opc_templates::personal_agent::residents";
constexpr std::string_view kUnavailable = "resident_role_unavailable";
// The order matters: a resident created without a color takes the entry at the resident count
// modulo 11, so moving entries changes which color comes next.
constexpr std::array<std::string_view, 11> kPalette = {"teal",   "blue",  "violet", "pink",
                                                       "orange", "green", "red",    "slate",
                                                       "berry",  "ocean", "butter"};

std::unexpected<Error> invalid() { return fail("resident_role_invalid_input"); }

// For a query whose first row holds one integer. A failed prepare, a failed step and a missing row
// all end as kUnavailable.
Result<std::int64_t> count(storage::Connection& c, std::string_view sql) {
  auto s = c.prepare(sql);
  if (!s) return fail(std::string(kUnavailable));
  auto step = s->step();
  if (!step || *step != storage::StepResult::kRow) return fail(std::string(kUnavailable));
  return s->column_int64(0);
}

struct ResidentScope {
  std::string project_id;
  std::string role_id;
};

// The resident's own project and role, one transaction, the role checked before it commits.
Result<ResidentScope> create_resident_scope(const company::OpcRoleTemplate& tmpl,
                                            std::string_view name, std::string_view mission,
                                            std::string_view color) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // Tenant and company are ensured ahead of the transaction, so they are not part of what it
  // commits or gives up.
  NUVRA_TRY_LET(company::LocalTenantContext ctx, company::ensure_local_tenant(c));
  NUVRA_TRY_LET(company::Company company,
                company::ensure_default_company(c, ctx.tenant_id, ctx.owner_user_id));
  // The two rows belong together, since the role's config names the project, so neither is
  // committed until both have been inserted, checked and read back.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail("resident_scope_unavailable");
  // The tokens are the hyphenated UUID's first 24 and 12 characters: the longer ends in "-".
  const std::string u = new_uuid_v4();
  // With a UUID starting "3f2b8c1e-9a4d-4c7b-8e21-", the role id is
  // "resident-role-3f2b8c1e-9a4d-4c7b-8e21-" and the project slug below is
  // "nuvra-resident-3f2b8c1e-9a4".
  const ResidentScope scope{"resident-project-" + u.substr(0, 24),
                            "resident-role-" + u.substr(0, 24)};
  // One reading of the clock serves both rows and the config, so their times agree.
  const std::string now = now_rfc3339();
  const std::string project_slug = "nuvra-resident-" + u.substr(0, 12);
  // Under its own slug: two residents of one name must not share a folder.
  const std::string root = company::default_project_workspace_dir(project_slug).string();
  // The "purpose" value is what the queries in this file select on, and "projectId" is what a
  // later update reads when it has to create a schedule for the resident.
  const bj::object config{{"createdFrom", "resident_role"},
                          {"personalAgent", bj::object{{"appearance", bj::object{{"color", color}}},
                                                       {"lastSeenAt", now},
                                                       {"ownerRef", "user:" + ctx.owner_user_id},
                                                       {"projectId", scope.project_id},
                                                       {"purpose", "resident"}}},
                          {"templateLinkedAt", now}};
  // Binds the values in list order to ?1, ?2 and so on, so each list must follow the numbering of
  // its SQL. A number used twice, such as the one for created_by and updated_by, is passed once.
  // The list holds views, which have to stay valid until the call returns.
  auto insert = [&](std::string_view sql, std::initializer_list<std::string_view> binds) -> Status {
    auto s = c.prepare(sql);
    if (!s) return fail("resident_scope_create_failed");
    int i = 1;
    for (std::string_view b : binds) {
      if (!s->bind_text(i++, b)) return fail("resident_scope_create_failed");
    }
    if (!s->run()) return fail("resident_scope_create_failed");
    return ok();
  };
  // Inserted ahead of the role, so owner_role_id has no role to name yet and is NULL.
  NUVRA_TRY(insert(
      "INSERT INTO projects (id, tenant_id, company_id, owner_role_id, workspace_root, "
      "workspace_mode, slug, name, summary, status, created_by, updated_by, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, NULL, ?4, 'managed', ?5, ?6, ?7, 'active', ?8, ?8, ?9, ?9)",
      {scope.project_id, ctx.tenant_id, company.id, root, project_slug, name, mission,
       ctx.owner_user_id, now}));
  // The mission is stored twice through ?7: the assistant list shows the summary, while the
  // scheduled task's prompt is refreshed from mission_md. The operating rules come from the
  // template, and the success metrics start empty.
  NUVRA_TRY(insert(
      "INSERT INTO company_roles (id, tenant_id, company_id, role_template_id, slug, title, "
      "summary, mission_md, operating_rules_md, success_metrics_md, headcount_mode, status, "
      "config_json, created_by, updated_by, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
      "?6, ?7, ?7, ?8, '', 'single_agent', 'active', ?9, ?10, ?10, ?11, ?11)",
      {scope.role_id, ctx.tenant_id, company.id, tmpl.id, "resident-" + u.substr(0, 12), name,
       mission, tmpl.rules_md, json::write(config), ctx.owner_user_id, now}));
  // Uses the connection that made the inserts, because the uncommitted rows cannot be seen from
  // another one.
  NUVRA_TRY(
      company::check_personal_agent_role_scope(c, scope.project_id, scope.role_id, kWorkPack));
  // Both rows must read back whole inside the transaction before it commits.
  auto project = [&]() -> Result<company::Project> {
    NUVRA_TRY_LET(auto s, c.prepare("SELECT * FROM projects WHERE id = ?1"));
    NUVRA_TRY(s.bind_text(1, scope.project_id));
    NUVRA_TRY(storage::step_to_row(s));
    return company::map_project_row(s);
  }();
  if (!project || !company::get_company_role(c, scope.role_id)) {
    return fail("resident_scope_unavailable");
  }
  if (!tx->commit()) return fail("resident_scope_create_failed");
  return scope;
}

// Passes a null object on as a null result, so lookups can be chained on config that may be
// absent.
const bj::value* member(const bj::object* o, std::string_view key) {
  return o ? o->if_contains(key) : nullptr;
}

}  // namespace

// Gives a self-paced flag, a schedule, or neither, but not both. Blank text and "none" mean
// neither. cadence_of turns the stored pairs back into these names, so a new cadence has to be
// added in both places.
Result<ResidentCadence> parse_resident_cadence(std::string_view cadence) {
  const std::string_view c = trim(cadence);
  if (c.empty() || c == "none") return ResidentCadence{};
  if (c == "self_paced") return ResidentCadence{true, std::nullopt};
  if (c == "hourly")
    return ResidentCadence{false, std::pair{std::string("interval"), std::string("1h")}};
  if (c == "every_10m") {
    return ResidentCadence{false, std::pair{std::string("interval"), std::string("10m")}};
  }
  if (c == "daily_morning") {
    return ResidentCadence{false, std::pair{std::string("cron"), std::string("0 9 * * *")}};
  }
  return invalid();
}

int resident_entry_rank(const bj::value& entry) {
  return execution::assistant_attention_rank(entry);
}

// The order of the checks is the priority: an open permission request beats a running job, and
// both beat the stored outcome. A missing or malformed outcome reads as "idle".
std::string resident_role_state(bool permission_pending, bool running,
                                const bj::value* last_outcome,
                                const std::optional<std::string>& last_seen_at) {
  if (permission_pending) return "needs_you";
  if (running) return "running";
  const bj::object* o = last_outcome ? last_outcome->if_object() : nullptr;
  const bj::value* outcome = member(o, "outcome");
  if (!outcome || !outcome->is_string()) return "idle";
  const bj::value* at = member(o, "at");
  // The times are compared as text, so both need a form that sorts by time. Without a last-seen
  // time the comparison is with an empty string, and any recorded time counts as unseen.
  const bool unseen =
      at && at->is_string() && std::string_view(at->get_string()) > last_seen_at.value_or("");
  const std::string_view text = outcome->get_string();
  // Quiet holds whether seen or not, while the other outcomes fade once seen. A "failed" outcome
  // at "2025-01-02T08:00:00.000Z" with a last visit at "2025-01-01T09:00:00.000Z" gives
  // "needs_you"; after a visit on 2025-01-03 it gives "idle".
  if (text == "quiet") return "quiet";
  if (unseen && (text == "failed" || text == "needs_you")) return "needs_you";
  if (unseen && text == "notify") return "new_result";
  return "idle";
}

Result<std::string> create_resident_schedule(std::string_view project_id, std::string_view role_id,
                                             std::string_view name, std::string_view mission,
                                             const std::pair<std::string, std::string>& schedule,
                                             const std::optional<std::string>& timezone) {
  st::ScheduledTaskCreateInput in;
  in.title = std::string(trim(name));
  in.prompt = std::string(trim(mission));
  in.schedule_type = schedule.first;
  in.schedule_value = schedule.second;
  // A blank zone is left unset, so the task store is handed no zone instead of an empty one.
  if (timezone && !is_blank(*timezone)) in.timezone = std::string(trim(*timezone));
  in.backend = "nuvra_local";
  in.target_kind = "chat";
  in.project_id = std::string(project_id);
  // The payload ties the task to its role and carries the request text. refresh_resident_schedule
  // rewrites that text when the mission changes, so the wording has to stay the same in both.
  in.execution_payload_json =
      bj::object{{"personalAgent",
                  bj::object{{"roleId", role_id},
                             {"request", "Do your scheduled check now. Your standing mission:\n" +
                                             std::string(trim(mission))}}}};
  NUVRA_TRY_LET(st::ScheduledTask task, st::create_scheduled_task(in));
  return task.id;
}

Result<bj::value> create_resident_role(const company::ResidentRoleCreateInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("personal_agent.resident_create"));
  const std::string name(trim(input.name));
  const std::string mission(trim(input.mission));
  // Both values are trimmed first, so text made only of blanks is refused as empty.
  if (name.empty() || char_count(name) > 40 || mission.empty() || char_count(mission) > 2000) {
    return invalid();
  }
  std::string color;
  if (input.color) {
    color = std::string(trim(*input.color));
    if (!is_assistant_color(color)) return invalid();
  } else {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    // Counts residents whatever their status, so archiving one does not move the palette back.
    NUVRA_TRY_LET(std::int64_t residents,
                  count(c,
                        "SELECT COUNT(*) FROM company_roles WHERE json_valid(config_json) AND "
                        "json_extract(config_json, '$.personalAgent.purpose') = 'resident'"));
    // With 12 residents stored the index is 12 % 11 = 1, which gives "blue"; after "butter" the
    // colors start again at "teal".
    color = std::string(
        kPalette[static_cast<std::size_t>(std::max<std::int64_t>(residents, 0)) % kPalette.size()]);
  }
  ResidentCadence cadence;
  // Parsed before anything is written, so an unknown cadence leaves no half-made resident behind.
  if (input.cadence) NUVRA_TRY_ASSIGN(cadence, parse_resident_cadence(*input.cadence));
  std::vector<std::string> sites;
  if (input.sites) {
    // Normalised here although it is saved much later: a bad list has to be refused while there is
    // still nothing to undo.
    auto normalised = browser_extension::normalise_assistant_sites(*input.sites);
    if (!normalised) return fail("resident_role_invalid_sites");
    sites = std::move(*normalised);
  }
  NUVRA_TRY_LET(company::OpcRoleTemplate tmpl, ensure_personal_assistant_role_template());
  // Commits the project and the role, so a failure in a later step does not take them back. The
  // site and schedule steps report theirs inside the reply, as "sitesError" and "scheduleError",
  // and the caller still learns the new role's id.
  NUVRA_TRY_LET(ResidentScope scope, create_resident_scope(tmpl, name, mission, color));
  NUVRA_TRY_LET(bj::value opened, open_personal_agent(scope.role_id));
  // Only the true case needs writing, because the config of a new role carries no pacing flag.
  if (cadence.self_paced) {
    NUVRA_TRY(set_resident_self_paced(scope.role_id, true));
  }
  bj::object& out = opened.as_object();
  if (!sites.empty()) {
    if (auto saved = browser_extension::set_assistant_site_list(scope.role_id, sites); !saved) {
      NUVRA_LOG_WARN(kLog, "[PersonalAgent] resident sites were not saved: {}", saved.error());
      out["sitesError"] = "resident_role_invalid_sites";
    }
  }
  // Empty for "none", self_paced and an absent cadence, so no task is made for those.
  if (cadence.schedule) {
    auto task = create_resident_schedule(scope.project_id, scope.role_id, name, mission,
                                         *cadence.schedule, input.timezone);
    if (task) {
      out["scheduledTaskId"] = *task;
    } else {
      NUVRA_LOG_WARN(kLog, "[PersonalAgent] resident schedule was not created: {}", task.error());
      out["scheduleError"] = "resident_schedule_unavailable";
    }
  }
  return opened;
}

Result<bj::value> list_resident_roles() {
  // Creates the default assistant when it is missing, so that a first call can already list it.
  // list_resident_assistants does not do this itself.
  NUVRA_TRY_LET(PersonalAgentScope assistant, ensure_default_personal_assistant());
  (void)assistant;
  return list_resident_assistants();
}

Result<bj::value> list_resident_assistants() {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(company::LocalTenantContext ctx, company::ensure_local_tenant(c));
  struct Row {
    std::string id, title, summary, config, created_at;
  };
  std::vector<Row> rows;
  {
    // Rows with malformed config are filtered by json_valid, since json_extract raises an error on
    // them. All rows are collected before the per-role queries start, and the surrounding block
    // ends this statement first.
    auto s = c.prepare(
        "SELECT id, title, summary, config_json, created_at FROM company_roles WHERE tenant_id = "
        "?1 AND status = 'active' AND archived_at IS NULL AND json_valid(config_json) AND "
        "json_extract(config_json, '$.personalAgent.purpose') IN ('personal_assistant', "
        "'resident', 'group')");
    if (!s || !s->bind_text(1, ctx.tenant_id)) return fail(std::string(kUnavailable));
    for (;;) {
      auto step = s->step();
      if (!step) return fail(std::string(kUnavailable));
      if (*step != storage::StepResult::kRow) break;
      rows.push_back({s->column_text(0), s->column_text(1), s->column_text(2), s->column_text(3),
                      s->column_text(4)});
    }
  }
  // A pending hand-off names both its agents; a failed lookup counts as none.
  std::set<std::string> handoffs;
  if (auto pending = list_pending_handoff_views(); pending && pending->is_array()) {
    for (const bj::value& view : pending->as_array()) {
      for (std::string_view key : {"fromRoleId", "toRoleId"}) {
        const bj::value& id = view.at(key);
        if (id.is_string()) handoffs.emplace(id.get_string());
      }
    }
  }
  // The 21600 seconds are six hours. A run that began earlier and never reached an end state no
  // longer counts as running, so an abandoned one does not mark its agent as busy for good.
  const std::string six_hours_ago = format_rfc3339_millis(now() - std::chrono::seconds(21600));
  struct Item {
    int rank;
    std::optional<std::string> activity;
    bj::object value;
  };
  std::vector<Item> items;
  for (const Row& row : rows) {
    auto parsed = json::parse(row.config);
    const bj::value config = parsed ? std::move(*parsed) : bj::value(nullptr);
    const bj::object* agent = personal_agent_object(config);
    // The agent's threads and sessions start with this prefix and its role id; the percent sign
    // lets any suffix follow.
    const std::string pattern = "personal-agent:" + row.id + "%";
    bool running = false;
    std::optional<std::string> last_run;
    {
      // Fetches two things at once: whether an unfinished run started within the six hours, and
      // the latest run time with no such limit. The states listed are the ended ones, so a state
      // missing from the list counts as running. The time is NULL for an agent that has never run.
      auto s = c.prepare(
          "SELECT EXISTS(SELECT 1 FROM chat_runs WHERE thread_id LIKE ?1 AND started_at > ?2 AND "
          "state NOT IN ('complete', 'completed', 'cancelled', 'error', 'failed', 'blocked', "
          "'interrupted')), (SELECT MAX(COALESCE(finished_at, started_at)) FROM chat_runs WHERE "
          "thread_id LIKE ?1)");
      if (!s || !s->bind_text(1, pattern) || !s->bind_text(2, six_hours_ago)) {
        return fail(std::string(kUnavailable));
      }
      auto step = s->step();
      if (!step || *step != storage::StepResult::kRow) return fail(std::string(kUnavailable));
      running = s->column_int64(0) != 0;
      if (!s->column_is_null(1)) last_run = s->column_text(1);
    }
    bool pending = false;
    // A permission request matters only while a run is going on, so the events are read only then.
    // The newest of the two event types decides: a request followed by its resolution is no longer
    // pending.
    if (running) {
      auto s = c.prepare(
          "SELECT event_type FROM chat_v2_stream_events WHERE session_id LIKE ?1 AND event_type "
          "IN ('permission.requested', 'permission.resolved') ORDER BY created_at DESC, sequence "
          "DESC LIMIT 1");
      if (!s || !s->bind_text(1, pattern)) return fail(std::string(kUnavailable));
      auto step = s->step();
      if (!step) return fail(std::string(kUnavailable));
      pending = *step == storage::StepResult::kRow && s->column_text(0) == "permission.requested";
    }
    const bj::value* outcome = member(agent, "lastOutcome");
    const bj::value* seen = member(agent, "lastSeenAt");
    const std::optional<std::string> last_seen =
        seen && seen->is_string() ? std::optional<std::string>(seen->get_string()) : std::nullopt;
    const std::string s0 = resident_role_state(pending, running, outcome, last_seen);
    const bool paused = is_personal_agent_paused(config);
    std::string state = s0;
    // A pending hand-off overrides whatever the runs and outcome say. A pause replaces only "idle"
    // and "quiet", so a paused agent with an unseen result still shows "new_result".
    if (handoffs.contains(row.id)) {
      state = "needs_you";
    } else if (s0 != "running" && s0 != "new_result" && s0 != "needs_you" && paused) {
      state = "paused";
    }
    const std::string purpose = personal_agent_purpose(config);
    const std::string kind = purpose == "group"                ? "group"
                             : purpose == "personal_assistant" ? "assistant"
                                                               : "resident";
    // Ends as the latest of creation, last run and last outcome. Created on 2025-01-01, run on
    // 2025-01-03 and with an outcome from 2025-01-02, the agent gets the time of the run.
    std::string activity = row.created_at;
    if (last_run && *last_run > activity) activity = *last_run;
    const bj::object* oo = outcome ? outcome->if_object() : nullptr;
    if (const bj::value* at = member(oo, "at");
        at && at->is_string() && at->get_string() > activity) {
      activity = std::string(at->get_string());
    }
    const bj::value color = personal_agent_color(config);
    bj::object item{{"roleId", row.id},
                    {"title", row.title},
                    {"mission", row.summary},
                    {"kind", kind},
                    {"group", kind == "group" ? build_group_summary(config) : bj::value(nullptr)},
                    {"color", color.is_string() ? color : bj::value("teal")},
                    {"state", state},
                    {"paused", paused},
                    {"lastOutcome", oo ? *outcome : bj::value(nullptr)},
                    {"lastActivityAt", activity},
                    {"lastRunAt", last_run ? bj::value(*last_run) : bj::value(nullptr)}};
    // The rank is worked out from the finished item, so this has to come before the item is moved
    // into the list.
    const int rank = resident_entry_rank(item);
    items.push_back({rank, activity, std::move(item)});
  }
  // A lower rank comes first, and within one rank the latest activity does. Items equal in both
  // keep the order in which the query returned them.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.activity > b.activity;
  });
  bj::array out;
  for (Item& item : items) out.push_back(std::move(item.value));
  return bj::value(std::move(out));
}

Status mark_resident_role_seen(std::string_view role_id) {
  NUVRA_TRY(storage::guard_read_only_write("personal_agent.resident_seen"));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // Moves the last-seen time past the stored outcome, which is what stops resident_role_state from
  // calling it new. An id that matches no row changes nothing and still returns success.
  auto s = c.prepare(
      "UPDATE company_roles SET config_json = json_set(config_json, '$.personalAgent.lastSeenAt', "
      "?2) WHERE id = ?1 AND json_valid(config_json) AND json_extract(config_json, "
      "'$.personalAgent.purpose') IN ('personal_assistant', 'resident', 'group')");
  if (!s || !s->bind_text(1, trim(role_id)) || !s->bind_text(2, now_rfc3339_millis()) ||
      !s->run()) {
    return fail(std::string(kUnavailable));
  }
  return ok();
}

Status archive_resident_role(std::string_view role_id,
                             const std::function<void(std::string_view)>& archive_team_ledgers) {
  NUVRA_TRY(storage::guard_read_only_write("personal_agent.resident_archive"));
  // Loaded before anything changes, because the steps below need the task and the purpose as they
  // were while the role was active.
  NUVRA_TRY_LET(ResidentRecord record, load_resident_role(role_id));
  const std::string id = record.role.id;
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // The task is paused, not deleted, and one that is already inactive is left alone.
  if (record.task && record.task->status == "active") {
    NUVRA_TRY(st::update_scheduled_task_status_tx(record.task->id, false));
  }
  NUVRA_TRY(write_personal_agent_key(c, id, "nextCheck", std::nullopt));
  // Through the role service, so the change is audited like any other role status change.
  NUVRA_TRY(company::change_company_role_status(id, "archived"));
  // The callback may be empty, and it runs only for a group. It comes after the status change, so
  // a refused archive leaves the ledgers untouched.
  if (archive_team_ledgers && personal_agent_purpose(record.role.config_json) == "group") {
    archive_team_ledgers(id);
  }
  // An empty list clears the role's sites, so they do not outlive it in the assistant browser's
  // record.
  NUVRA_TRY(browser_extension::set_assistant_site_list(id, {}));
  return ok();
}

// Writes the result of an ended job into the role's config and returns it for the inbox hand-off.
// Nothing is returned when the job is neither failed nor completed, when no matching role exists,
// or when the database refuses the write.
std::optional<RecordedOutcome> record_resident_outcome(storage::Connection& c,
                                                       const PersonalAgentJob& job,
                                                       const std::optional<std::string>& headline) {
  std::string outcome;
  if (job.status == "failed") {
    outcome = "failed";
  } else if (job.status == "completed") {
    const std::string code = job.outcome_code.value_or("");
    // Only the three known codes pass through; a completed job with no code or an unknown one
    // counts as "notify", so its result is shown instead of lost.
    outcome = code == "quiet" || code == "needs_you" || code == "notify" ? code : "notify";
  } else {
    return std::nullopt;
  }
  std::optional<std::string> line;
  // A blank headline is stored as null, and a long one is cut to 200 characters after trimming.
  if (headline && !is_blank(*headline)) line = std::string(truncate_chars(trim(*headline), 200));
  const bj::object record{{"outcome", outcome},
                          {"headline", line ? bj::value(*line) : bj::value(nullptr)},
                          {"at", now_rfc3339_millis()},
                          {"jobId", job.id},
                          {"chatRunId", job.chat_run_id ? bj::value(*job.chat_run_id) : nullptr},
                          {"source", job.source}};
  // RETURNING makes one statement both write the outcome and report the role's title. No returned
  // row means that the id matched no role of these purposes.
  auto s = c.prepare(
      "UPDATE company_roles SET config_json = json_set(config_json, '$.personalAgent.lastOutcome', "
      "json(?2)) WHERE id = ?1 AND json_valid(config_json) AND json_extract(config_json, "
      "'$.personalAgent.purpose') IN ('personal_assistant', 'resident', 'group') RETURNING title");
  if (!s || !s->bind_text(1, job.role_id) || !s->bind_text(2, json::write(record))) {
    return std::nullopt;
  }
  auto step = s->step();
  if (!step || *step != storage::StepResult::kRow) return std::nullopt;
  // The title is read here because the next step moves the statement off this row.
  RecordedOutcome out{s->column_text(0), outcome, line};
  (void)s->step();  // lets the UPDATE finish
  return out;
}

// Gives title, detail and hint in the chosen language, for the two outcomes that ask the user to
// act. For "Scout" the English title is "Scout could not finish" when failed and "Scout needs you"
// otherwise.
ResidentOutcomeTexts resident_outcome_texts(std::string_view role_title, bool failed,
                                            bool chinese) {
  const std::string t(role_title);
  if (chinese) {
    return {t + (failed ? "：这次没有完成" : "：需要你处理"),
            failed ? "这次自动运行没有完成。" : "它需要你确认或补充一些信息。",
            "在侧边栏「私人助理」下打开「" + t + (failed ? "」查看原因。" : "」继续。")};
  }
  return {t + (failed ? " could not finish" : " needs you"),
          failed ? "This scheduled run did not finish."
                 : "It needs your confirmation or more information.",
          "Open “" + t +
              (failed ? "” under Personal Assistant in the sidebar to see why."
                      : "” under Personal Assistant in the sidebar to continue.")};
}

// For "failed" or "needs_you", rewrites the role's first open inbox task and closes its others, or
// creates one when none is open; any other outcome closes them all. Nothing is returned, so
// trouble with the inbox does not reach the caller as an error.
void hand_off_resident_outcome(const PersonalAgentJob& job, const RecordedOutcome& recorded,
                               bool chinese) {
  auto c = storage::open_app_database();
  if (!c) {
    NUVRA_LOG_WARN(kLog, "[PersonalAgent] Inbox lookup failed: {}", c.error());
    return;
  }
  std::vector<std::string> open;
  if (auto found = inbox::find_open_inbox_tasks_by_source(*c, "personal_agent", job.role_id)) {
    open = std::move(*found);
  } else {
    NUVRA_LOG_WARN(kLog, "[PersonalAgent] Inbox lookup failed: {}", found.error());
  }
  auto close = [&](const std::string& id) {
    (void)inbox::close_inbox_task(*c, id, "personal_agent");
  };
  const bool act = recorded.outcome == "failed" || recorded.outcome == "needs_you";
  // A later good result settles the earlier request, so the tasks still open for this role are
  // closed and no new one is made.
  if (!act) {
    for (const std::string& id : open) close(id);
    return;
  }
  auto ctx = company::ensure_local_tenant(*c);
  if (!ctx) return;
  std::optional<std::string> company_id;
  // A role that cannot be read leaves the company unset, and the inbox task is still created.
  if (auto role = company::get_company_role(*c, job.role_id)) company_id = role->company_id;
  const ResidentOutcomeTexts texts =
      resident_outcome_texts(recorded.title, recorded.outcome == "failed", chinese);
  const std::string& title = texts.title;
  // The run's own headline takes the place of the general detail when there is one; the hint
  // follows after an empty line in both cases.
  const std::string body = recorded.headline.value_or(texts.detail) + "\n\n" + texts.hint;
  Status done = ok();
  if (open.empty()) {
    inbox::InboxTaskCreate in;
    in.tenant_id = ctx->tenant_id;
    in.body = body;
    in.acting_user = ctx->owner_user_id;
    in.company_id = company_id;
    in.title = title;
    in.kind = "result";
    in.source = "personal_agent";
    // This key and the source are what the lookup above searches by, so the role's next outcome
    // finds this task and reuses it.
    in.source_session_key = job.role_id;
    if (auto made = inbox::create_inbox_task(in); !made) done = fail(made.error());
  } else {
    // Starts at 1 because the first task is kept: with a, b and c open, b and c are closed and a
    // gets the new title and body.
    for (std::size_t i = 1; i < open.size(); ++i) close(open[i]);
    inbox::InboxTaskUpdate up;
    up.task_id = open.front();
    up.acting_user = ctx->owner_user_id;
    up.title = title;
    up.body = body;
    if (auto updated = inbox::update_inbox_task(up); !updated) done = fail(updated.error());
  }
  if (!done) NUVRA_LOG_WARN(kLog, "[PersonalAgent] Inbox hand-off failed: {}", done.error());
}

}  // namespace nuvra::domain::personal_agents
