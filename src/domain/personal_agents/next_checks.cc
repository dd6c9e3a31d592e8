// Planned and self-paced checks of residents.
#include "domain/personal_agents/next_checks.h"

#include <atomic>
#include <chrono>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/company/local_tenant.h"
#include "domain/personal_agents/job_queue.h"
#include "domain/personal_agents/personal_agent_config.h"
#include "domain/personal_agents/personal_agent_roles.h"
#include "storage/app_database.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "utils/background_task.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::domain::personal_agents {

namespace bj = boost::json;
using std::chrono::seconds;

namespace {

constexpr std::string_view kLog = "nuvra::commands::opc_templates::personal_agent::next_check";
constexpr std::int64_t kMinAhead = 600;
constexpr std::int64_t kMaxAhead = 2'592'000;
constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kDailyPlans = 6;

const bj::value* agent_member(const bj::value& config, std::string_view key) {
  const bj::object* agent = personal_agent_object(config);
  return agent ? agent->if_contains(key) : nullptr;
}

std::string collapse(std::string_view text) {
  std::string out;
  bool blank = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (is_unicode_white_space(next_utf8_scalar(text, i))) {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string today(Timestamp now) { return local_date_text(now).value_or(""); }

Result<PersonalAgentScope> resolve_resident(std::string_view role_id) {
  NUVRA_TRY_LET(PersonalAgentScope scope, resolve_personal_agent_role(std::string(role_id)));
  if (personal_agent_purpose(scope.role.config_json) != "resident") {
    return fail("assistant_next_check_unavailable");
  }
  return scope;
}

std::optional<Timestamp> parsed_time(const bj::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  auto t = parse_rfc3339(v->get_string());
  return t ? std::optional<Timestamp>(*t) : std::nullopt;
}

}  // namespace

Status write_personal_agent_key(storage::Connection& c, std::string_view role_id,
                                std::string_view key, const std::optional<bj::value>& value) {
  const std::string path = "$.personalAgent." + std::string(key);
  const std::string now = now_rfc3339_millis();
  auto s = value ? c.prepare(
                       "UPDATE company_roles SET config_json = json_set(config_json, ?2, "
                       "json(?3)), updated_at = ?4 WHERE id = ?1")
                 : c.prepare(
                       "UPDATE company_roles SET config_json = json_remove(config_json, "
                       "?2), updated_at = ?3 WHERE id = ?1");
  bool bound = s && s->bind_text(1, role_id) && s->bind_text(2, path);
  if (bound && value) bound = s->bind_text(3, json::write(*value)) && s->bind_text(4, now);
  if (bound && !value) bound = static_cast<bool>(s->bind_text(3, now));
  if (!bound || !s->run()) return fail("resident_role_unavailable");
  return ok();
}

Status set_resident_self_paced(std::string_view role_id, bool on) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  if (!on) return write_personal_agent_key(c, role_id, "selfPaced", std::nullopt);
  return write_personal_agent_key(c, role_id, "selfPaced",
                                  bj::value(bj::object{{"since", now_rfc3339_millis()}}));
}

bj::value read_planned_next_check(const bj::value& config) {
  const bj::value* check = agent_member(config, "nextCheck");
  const bj::object* o = check ? check->if_object() : nullptr;
  const bj::value* at = o ? o->if_contains("at") : nullptr;
  const bj::value* reason = o ? o->if_contains("reason") : nullptr;
  if (!at || !at->is_string() || !reason || !reason->is_string()) return nullptr;
  return bj::object{{"at", *at}, {"reason", *reason}};
}

bool is_resident_self_paced(const bj::value& config) {
  const bj::value* v = agent_member(config, "selfPaced");
  return v && v->is_object();
}

Result<bj::value> plan_next_check(const AssistantPlanNextCheckInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("personal_agent.next_check"));
  NUVRA_TRY_LET(PersonalAgentScope scope, resolve_resident(input.role_id));
  const bj::value& config = scope.role.config_json;
  if (is_personal_agent_paused(config)) return fail("assistant_paused");
  const std::string reason = collapse(input.reason);
  if (reason.empty() || char_count(reason) > 200)
    return fail("assistant_next_check_invalid_reason");
  auto parsed = parse_rfc3339(trim(input.at));
  if (!parsed) return fail("assistant_next_check_invalid_time");
  const Timestamp now = ::nuvra::now();
  const Timestamp clamped =
      std::clamp(*parsed, Timestamp(now + seconds(kMinAhead)), Timestamp(now + seconds(kMaxAhead)));
  const std::string day = today(now);
  std::int64_t earlier = 0;
  if (const bj::value* budget = agent_member(config, "nextCheckBudget");
      budget && budget->is_object()) {
    const bj::value* d = budget->get_object().if_contains("day");
    const bj::value* n = budget->get_object().if_contains("count");
    if (d && d->is_string() && d->get_string() == day && n) {
      if (n->is_int64()) earlier = n->get_int64();
      if (n->is_uint64())
        earlier = static_cast<std::int64_t>(std::min<std::uint64_t>(n->get_uint64(), 1'000'000));
    }
  }
  if (earlier >= kDailyPlans) return fail("assistant_next_check_daily_limit");
  const bool replaced = !read_planned_next_check(config).is_null();
  const std::string at = format_rfc3339(clamped);
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY(write_personal_agent_key(
      c, scope.role.id, "nextCheck",
      bj::value(bj::object{{"at", at}, {"reason", reason}, {"plannedAt", format_rfc3339(now)}})));
  NUVRA_TRY(write_personal_agent_key(c, scope.role.id, "nextCheckBudget",
                                     bj::value(bj::object{{"day", day}, {"count", earlier + 1}})));
  storage::append_manager_audit_line(
      "personal_agent.next_check.planned",
      fmt::format("role={}, at={}, replaced={}", scope.role.id, at, replaced ? "true" : "false"));
  // A free map: its keys are written sorted.
  return bj::value(bj::object{{"adjusted", clamped != *parsed},
                              {"at", at},
                              {"plansLeftToday", kDailyPlans - 1 - earlier},
                              {"reason", reason},
                              {"replaced", replaced},
                              {"status", "planned"}});
}

Status cancel_next_check(std::string_view role_id) {
  NUVRA_TRY(storage::guard_read_only_write("personal_agent.next_check"));
  NUVRA_TRY_LET(PersonalAgentScope scope, resolve_resident(role_id));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY(write_personal_agent_key(c, scope.role.id, "nextCheck", std::nullopt));
  storage::append_manager_audit_line("personal_agent.next_check.cancelled",
                                     "role=" + scope.role.id);
  return ok();
}

Result<std::uint64_t> run_next_check_tick(Timestamp now) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(company::LocalTenantContext ctx, company::ensure_local_tenant(c));
  struct Row {
    std::string id, mission;
    bj::value config;
  };
  std::vector<Row> rows;
  {
    auto s = c.prepare(
        "SELECT id, mission_md, config_json FROM company_roles WHERE tenant_id = ?1 AND status = "
        "'active' AND archived_at IS NULL AND json_valid(config_json) AND "
        "json_extract(config_json, '$.personalAgent.purpose') = 'resident' AND "
        "(json_extract(config_json, '$.personalAgent.nextCheck.at') IS NOT NULL OR "
        "json_extract(config_json, '$.personalAgent.selfPaced') IS NOT NULL)");
    if (!s || !s->bind_text(1, ctx.tenant_id)) return fail("resident_role_unavailable");
    for (;;) {
      auto step = s->step();
      if (!step) return fail("resident_role_unavailable");
      if (*step != storage::StepResult::kRow) break;
      auto config = json::parse(s->column_text(2));
      rows.push_back(
          {s->column_text(0), s->column_text(1), config ? std::move(*config) : bj::value(nullptr)});
    }
  }
  std::uint64_t queued = 0;
  auto queue = [&](PersonalAgentJobRequest request) {
    if (auto job = enqueue_personal_agent_job(request); job) {
      ++queued;
    } else {
      NUVRA_LOG_WARN(kLog, "[PersonalAgent] self-planned check not queued: {}", job.error());
    }
  };
  for (const Row& row : rows) {
    if (is_personal_agent_paused(row.config)) continue;
    const bj::value* check = agent_member(row.config, "nextCheck");
    const bj::object* co = check ? check->if_object() : nullptr;
    if (auto planned = parsed_time(co ? co->if_contains("at") : nullptr)) {
      if (*planned > now) continue;
      NUVRA_TRY(write_personal_agent_key(c, row.id, "nextCheck", std::nullopt));
      if (now - *planned > seconds(kDay)) continue;
      const bj::value* reason = co->if_contains("reason");
      queue(
          {.role_id = row.id,
           .source = "schedule",
           .source_ref = "next-check:" + row.id,
           .idempotency_key = "next-check:" + row.id + ":" + format_rfc3339(*planned),
           .request_text = "This is the check you planned yourself. What you wanted to look at:\n" +
                           std::string(reason && reason->is_string() ? reason->get_string() : "") +
                           "\n\nYour standing mission:\n" + row.mission});
      continue;
    }
    if (!is_resident_self_paced(row.config)) continue;
    const bj::value* paced = agent_member(row.config, "selfPaced");
    std::optional<Timestamp> anchor = parsed_time(paced->get_object().if_contains("since"));
    {
      // The prefixes are compared exactly: LIKE would ignore the case of a reference.
      auto s = c.prepare(
          "SELECT MAX(created_at) FROM personal_agent_jobs WHERE role_id = ?1 AND source = "
          "'schedule' AND substr(IFNULL(source_ref, ''), 1, 14) <> 'memory-review:' AND "
          "substr(IFNULL(source_ref, ''), 1, 16) <> 'practice-review:'");
      if (!s || !s->bind_text(1, row.id)) return fail("personal_agent_job_unavailable");
      auto step = s->step();
      if (!step || *step != storage::StepResult::kRow)
        return fail("personal_agent_job_unavailable");
      if (!s->column_is_null(0)) {
        if (auto last = parse_rfc3339(s->column_text(0)); last && (!anchor || *last > *anchor)) {
          anchor = *last;
        }
      }
    }
    if (anchor && now - *anchor < seconds(kDay)) continue;
    queue({.role_id = row.id,
           .source = "schedule",
           .source_ref = "self-paced:" + row.id,
           .idempotency_key = "self-paced:" + row.id + ":" + today(now),
           .request_text = "You have no check planned and did nothing by yourself for a day. Do "
                           "a check now, then plan your next one.\n\nYour standing mission:\n" +
                           row.mission});
  }
  return queued;
}

void start_next_check_task() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  (void)start_background_task_once(
      runtime::Runtime::shared(),
      BackgroundTask{.name = "personal_agent.next_check",
                     .interval = seconds(60),
                     .tick = []() -> Status {
                       NUVRA_TRY_LET(std::uint64_t n, run_next_check_tick(::nuvra::now()));
                       if (n > 0) {
                         NUVRA_LOG_INFO(kLog, "[PersonalAgent] queued {} self-planned check(s)", n);
                       }
                       return ok();
                     },
                     .failure_prefix = "[PersonalAgent] self-planned checks unavailable: ",
                     .first_delay = seconds(90)});
}

}  // namespace nuvra::domain::personal_agents
