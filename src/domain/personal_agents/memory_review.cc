// Daily and closed-conversation memory reviews of assistants.
#include "domain/personal_agents/memory_review.h"

#include <time.h>

#include <atomic>
#include <chrono>

#include <boost/json.hpp>

#include "domain/chat_store/lookups.h"
#include "domain/company/local_tenant.h"
#include "domain/company/personal_agent_scope.h"
#include "domain/personal_agents/job_queue.h"
#include "domain/personal_agents/personal_agent_config.h"
#include "domain/personal_agents/personal_agent_roles.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "storage_plane/app_locale.h"
#include "utils/background_task.h"
#include "utils/json_reader.h"
#include "utils/logging.h"

namespace nuvra::domain::personal_agents {

namespace bj = boost::json;

namespace {

// Queues background jobs that ask an assistant to review its conversations and keep what matters.
// An hourly task walks the active assistants and queues at most one daily review for each, while
// the end of a conversation can queue one for that thread. Both paths share the candidate query,
// the enabled-and-not-paused test and the lookup of the latest review, and both need a user
// message newer than that review. The job table is the only record of past reviews: their keys
// must start with "memory-review:" and their source must be "schedule", or the lookup misses them.
constexpr std::string_view kLog = "nuvra::commands::opc_templates::personal_agent::memory_review";

struct Candidate {
  std::string id;
  bj::value config;
};

// Covers active, unarchived roles of the local tenant with one of two purposes. The review switch
// and the pause are not part of the query; callers test them with reviewable().
Result<std::vector<Candidate>> candidates(storage::Connection& c) {
  NUVRA_TRY_LET(company::LocalTenantContext ctx, company::ensure_local_tenant(c));
  auto s = c.prepare(
      "SELECT id, config_json FROM company_roles WHERE tenant_id = ?1 AND status = 'active' AND "
      "archived_at IS NULL AND json_valid(config_json) AND json_extract(config_json, "
      "'$.personalAgent.purpose') IN ('personal_assistant', 'resident')");
  if (!s || !s->bind_text(1, ctx.tenant_id)) return fail("resident_role_unavailable");
  std::vector<Candidate> out;
  for (;;) {
    auto step = s->step();
    if (!step) return fail("resident_role_unavailable");
    if (*step != storage::StepResult::kRow) break;
    auto config = json::parse(s->column_text(1));
    // A config that SQLite accepts but this parser does not is carried on as JSON null, so one odd
    // role does not fail the whole list.
    out.push_back({s->column_text(0), config ? std::move(*config) : bj::value(nullptr)});
  }
  return out;
}

// The time is empty when neither timestamp of the job could be read; the daily tick then treats
// the review as due.
struct LastReview {
  bool active = false;
  std::optional<Timestamp> at;
};

// The prefix matches daily and closed-conversation keys alike, so a review of either kind counts
// as the latest one for the role.
Result<std::optional<LastReview>> last_review(storage::Connection& c, std::string_view role_id) {
  auto s = c.prepare(
      "SELECT status, finished_at, updated_at FROM personal_agent_jobs WHERE role_id = ?1 AND "
      "source = 'schedule' AND source_ref LIKE ?2 ORDER BY created_at DESC LIMIT 1");
  if (!s || !s->bind_text(1, role_id) || !s->bind_text(2, "memory-review:%")) {
    return fail("personal_agent_job_unavailable");
  }
  auto step = s->step();
  if (!step) return fail("personal_agent_job_unavailable");
  if (*step != storage::StepResult::kRow) return std::optional<LastReview>();
  LastReview r;
  const std::string status = s->column_text(0);
  r.active = status == "queued" || status == "claimed";
  // Column 1 is the finish time and is preferred; column 2, the last update, stands in for jobs
  // that have not ended or whose finish time does not parse.
  for (int col : {1, 2}) {
    if (s->column_is_null(col)) continue;
    if (auto t = parse_rfc3339(s->column_text(col))) {
      r.at = *t;
      break;
    }
  }
  return std::optional<LastReview>(r);
}

bool reviewable(const bj::value& config) {
  return memory_review_enabled(config) && !is_personal_agent_paused(config);
}

std::string daily_text() {
  return storage_plane::app_locale_is_chinese()
             ? "整理一下最近的对话，把值得长期记住的记下来。"
             : "Review our recent conversation and keep what is worth remembering.";
}

// Uses the machine's local time: 04:59 gives true, 05:00 false. If the conversion fails the answer
// is false, so the tick goes ahead rather than being held back.
bool before_five(Timestamp now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return false;
  return local.tm_hour < 5;
}

}  // namespace

Result<bool> set_assistant_memory_review(const std::optional<std::string>& role_id, bool enabled) {
  NUVRA_TRY(storage::guard_read_only_write("personal_agent.memory_review"));
  NUVRA_TRY_LET(PersonalAgentScope scope, resolve_personal_agent_role(role_id));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  auto s = c.prepare(
      "UPDATE company_roles SET config_json = json_set(config_json, "
      "'$.personalAgent.memoryReview', "
      "json(?2)) WHERE id = ?1");
  if (!s || !s->bind_text(1, scope.role.id) || !s->bind_text(2, enabled ? "true" : "false") ||
      !s->run()) {
    return fail("resident_role_unavailable");
  }
  return enabled;
}

Result<std::uint64_t> run_memory_review_tick(Timestamp now) {
  // Checked before the database is opened, so ticks during the night cost next to nothing.
  if (before_five(now)) return 0u;
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  const std::string text = daily_text();
  NUVRA_TRY_LET(std::vector<Candidate> list, candidates(c));
  const std::string today = local_date_text(now).value_or("");
  std::uint64_t queued = 0;
  for (const Candidate& candidate : list) {
    if (!reviewable(candidate.config)) continue;
    auto scope = resolve_personal_agent_role(candidate.id);
    // An assistant without a usable scope or session is skipped, whereas a failing database read
    // further down ends the whole tick with its error.
    if (!scope) continue;
    auto session = company::get_personal_agent_session(scope->project.id, candidate.id);
    if (!session) continue;
    NUVRA_TRY_LET(std::optional<LastReview> last, last_review(c, candidate.id));
    NUVRA_TRY_LET(std::optional<Timestamp> message,
                  chat_store::last_user_message_time(c, *session));
    if (!message) continue;
    if (last) {
      // A review still queued or claimed holds back the next one, so they do not pile up while no
      // job is being claimed.
      if (last->active) continue;
      // Due needs both an earlier local day and a newer message. After a review at 20:00
      // yesterday, a message from 21:00 makes one due today, one from 19:00 does not; after a
      // review today, nothing is due until tomorrow.
      const bool due =
          !last->at || (local_date_text(*last->at).value_or("") < today && *message > *last->at);
      if (!due) continue;
    }
    // The date in the key makes it unique per assistant and day, and the job table stores a key
    // only once.
    const std::string key = "memory-review:" + candidate.id + ":" + today;
    if (auto job = enqueue_personal_agent_job({.role_id = candidate.id,
                                               .source = "schedule",
                                               .source_ref = key,
                                               .idempotency_key = key,
                                               .request_text = text});
        job) {
      ++queued;
    } else {
      // A refused job is logged and the loop goes on, so the other assistants still get their
      // review.
      NUVRA_LOG_WARN(kLog, "[Memory] memory review not queued for an assistant: {}", job.error());
    }
  }
  return queued;
}

void queue_closed_conversation_review(std::string_view role_id, std::string_view thread_id) {
  // The work sits in a lambda so that the error macros can return a Status; it runs at once below,
  // while the views captured by reference are still valid. Failures end in the log, since the
  // caller gets no result.
  auto run = [&]() -> Status {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    NUVRA_TRY_LET(std::vector<Candidate> list, candidates(c));
    const Candidate* found = nullptr;
    for (const Candidate& candidate : list) {
      if (candidate.id == role_id) found = &candidate;
    }
    if (!found || !reviewable(found->config)) return ok();
    NUVRA_TRY_LET(std::optional<LastReview> last, last_review(c, role_id));
    NUVRA_TRY_LET(std::optional<Timestamp> message,
                  chat_store::last_user_message_time(c, thread_id));
    // Unlike the daily tick, this neither waits for a new day nor stops at an active review. It
    // only asks whether the thread has a message later than the last review; equal times count as
    // already covered.
    if (!message || (last && last->at && !(*last->at < *message))) return ok();
    // Holds no date, so a thread has one key per assistant for good, and closing the same thread
    // again gives the same key.
    const std::string key =
        "memory-review:" + std::string(role_id) + ":closed:" + std::string(thread_id);
    NUVRA_TRY_LET(PersonalAgentJob job,
                  enqueue_personal_agent_job(
                      {.role_id = std::string(role_id),
                       .source = "schedule",
                       .source_ref = key,
                       .idempotency_key = key,
                       .request_text = storage_plane::app_locale_is_chinese()
                                           ? "这段对话结束了。整理一下，把值得长期记住的记下来。"
                                           : "This conversation has ended. Review it and keep "
                                             "what is worth remembering."}));
    (void)job;
    return ok();
  };
  if (Status done = run(); !done) {
    NUVRA_LOG_WARN(kLog, "[Memory] review of a closed conversation not queued: {}", done.error());
  }
}

void start_memory_review_task() {
  static std::atomic<bool> started{false};
  // exchange sets the flag and returns the old value in one step, so of several simultaneous
  // callers only one starts the task.
  if (started.exchange(true)) return;
  (void)start_background_task_once(
      runtime::Runtime::shared(),
      BackgroundTask{.name = "personal_agent.memory_review",
                     .interval = std::chrono::seconds(3600),
                     .tick = []() -> Status {
                       // The hourly beat is only a chance to run; the tick itself decides what is
                       // due. With a start at 03:10, the ticks near 03:13 and 04:13 queue nothing
                       // and the one near 05:13 is the first that can.
                       NUVRA_TRY_LET(std::uint64_t n, run_memory_review_tick(::nuvra::now()));
                       if (n > 0) {
                         NUVRA_LOG_INFO(kLog, "[Memory] queued {} assistant memory review(s)", n);
                       }
                       return ok();
                     },
                     .failure_prefix = "[Memory] assistant memory review unavailable: ",
                     .first_delay = std::chrono::seconds(180)});
}

}  // namespace nuvra::domain::personal_agents
