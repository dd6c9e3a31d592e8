// The practice review pass, its rules and its loop.
#include "commands/skills/practices/review/practice_review.h"

#include <algorithm>
#include <atomic>
#include <map>

#include "commands/skills/practices/personal_agents.h"
#include "domain/app_capsules/cloud_workspace_links.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage_plane/app_locale.h"
#include "utils/background_task.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::skills::practices::review {

namespace ep = episodes;

namespace {

// Both job-table queries in this file return this same error text, whether the prepare, a bind or
// the step failed.
constexpr std::string_view kJobUnavailable = "personal_agent_job_unavailable";
// Builds the references of project jobs and is also what recent_project_reviews counts by. If it
// changed, jobs already stored under the old text would drop out of the weekly budget and the
// per-project gap.
constexpr std::string_view kProjectPrefix = "practice-review:project:";

// Malformed or empty text gives nullopt, so a bad stored time is handled like a missing one and
// does not fail the pass.
std::optional<Timestamp> parse_time(std::string_view text) {
  auto parsed = parse_rfc3339(trim(text));
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Keeps SQL NULL apart from an empty string, so callers can choose their own fallback.
std::optional<std::string> text_column(storage::Statement& s, int column) {
  if (s.column_is_null(column)) return std::nullopt;
  return s.column_text(column);
}

// The greatest parseable latestAt of the episodes that count.
template <class Keep>
std::optional<Timestamp> latest_evidence(const std::vector<ep::PracticeEpisode>& episodes,
                                         Keep keep) {
  std::optional<Timestamp> latest;
  for (const ep::PracticeEpisode& e : episodes) {
    if (!keep(e)) continue;
    // An episode whose latest_at does not parse is passed over. If no kept episode has a usable
    // time the result is empty, which practice_review_due reads as nothing to review.
    if (auto t = parse_time(e.latest_at); t && (!latest || *t > *latest)) latest = t;
  }
  return latest;
}

// Skips a scope whose last review job is still open or less than 7 days old.
bool recently_reviewed(Timestamp now, const std::optional<ScheduledJobState>& last) {
  if (!last) return false;
  if (last->in_flight) return true;
  // A last job without a usable time does not hold the scope back. At exactly 7 days the
  // difference equals the gap and the scope is free again. practice_review_due repeats these
  // tests; running them here first spares listing the episodes of a scope that would be refused
  // anyway.
  return last->time && now - *last->time < kMinReviewGap;
}

// Counts project reviews over a rolling 7 days ending at `now`, whatever their status, and not by
// calendar week. The time comparison is on text, so stored created_at values need the same layout
// that format_rfc3339 writes. substr compares the prefix literally, where LIKE would treat % and _
// as wildcards.
Result<std::int64_t> recent_project_reviews(storage::Connection& db, Timestamp now) {
  auto s = db.prepare(
      "SELECT COUNT(*) FROM personal_agent_jobs WHERE source = 'schedule' AND "
      "substr(source_ref, 1, length(?1)) = ?1 AND created_at >= ?2");
  if (!s || !s->bind_text(1, kProjectPrefix) ||
      !s->bind_text(2, format_rfc3339(now - kMinReviewGap))) {
    return fail(std::string(kJobUnavailable));
  }
  auto step = s->step();
  // COUNT(*) yields a row even when nothing matches, so a step without a row is treated as a
  // failure and not as zero.
  if (!step || *step != storage::StepResult::kRow) return fail(std::string(kJobUnavailable));
  return s->column_int64(0);
}

std::atomic<bool>& no_queue_said_once() {
  static std::atomic<bool> said{false};
  return said;
}

}  // namespace

// Callers pass a prefix ending in a colon: "practice-review:r1:" must not pick up the jobs of role
// r10. The newest job is chosen by created_at, not by when it finished. No matching job is a
// success holding an empty optional, distinct from a failed query.
Result<std::optional<ScheduledJobState>> last_scheduled_job(storage::Connection& db,
                                                            std::string_view prefix) {
  auto s = db.prepare(
      "SELECT status, finished_at, updated_at FROM personal_agent_jobs WHERE source = 'schedule' "
      "AND substr(source_ref, 1, length(?1)) = ?1 ORDER BY created_at DESC LIMIT 1");
  if (!s || !s->bind_text(1, prefix)) return fail(std::string(kJobUnavailable));
  auto step = s->step();
  if (!step) return fail(std::string(kJobUnavailable));
  if (*step != storage::StepResult::kRow) return std::optional<ScheduledJobState>();
  ScheduledJobState state;
  const std::string status = s->column_text(0);
  // Any other status, failed or completed alike, counts as ended and starts the 7-day gap from its
  // time.
  state.in_flight = status == "queued" || status == "claimed";
  if (auto finished = text_column(*s, 1)) state.time = parse_time(*finished);
  // Reached when finished_at is NULL and also when it is present but unparseable. If updated_at
  // does not help either, time stays empty.
  if (!state.time) {
    if (auto updated = text_column(*s, 2)) state.time = parse_time(*updated);
  }
  return std::optional<ScheduledJobState>(state);
}

// The order of the checks matters: missing evidence refuses even a scope that was never reviewed,
// and an open job refuses whatever its time says.
bool practice_review_due(Timestamp now, const std::optional<ScheduledJobState>& last,
                         const std::optional<Timestamp>& latest) {
  if (!latest) return false;
  if (!last) return true;
  if (last->in_flight) return false;
  // With no time to measure from, neither the gap nor the age of the evidence can be tested, so
  // having evidence is enough.
  if (!last->time) return true;
  if (now - *last->time < kMinReviewGap) return false;
  // Strictly newer: evidence stamped at the very moment of the last review does not call for
  // another. With a last review on 13 March at 12:00, an episode of 13 March 12:00 is refused and
  // one of 19 March passes.
  return *latest > *last->time;
}

bool counts_as_review_evidence(const ep::PracticeEpisode& e) {
  // The suffix test applies to failed tools with a "tool:" fingerprint and to nothing else.
  // "tool:web_fetch:web_http_status" is dropped and "tool:web_fetch:connection_refused" counts,
  // while a failed run ending in :web_http_status still counts.
  if (e.kind != ep::PracticeEpisodeKind::kToolFailed || !e.fingerprint.starts_with("tool:")) {
    return true;
  }
  return !e.fingerprint.ends_with(":web_http_status") &&
         !e.fingerprint.ends_with(":web_http_failed");
}

Result<std::vector<std::pair<std::string, std::string>>> list_review_projects(
    storage::Connection& db, Timestamp now) {
  auto s = db.prepare(
      "SELECT p.id, p.name FROM projects p WHERE p.archived_at IS NULL AND p.id NOT LIKE "
      "'personal-project-%' AND p.id NOT LIKE 'resident-project-%' AND EXISTS (SELECT 1 FROM "
      "chat_threads t JOIN chat_messages m ON m.thread_id = t.thread_id WHERE t.project_id = "
      "p.id AND t.source = 'nuvra_runtime' AND t.deleted_at IS NULL AND t.thread_id NOT LIKE "
      "'personal-agent:%' AND m.role = 'user' AND m.created_at >= ?1)");
  const std::string since =
      format_rfc3339(now - std::chrono::seconds(ep::kObservationWindowSeconds));
  if (!s || !s->bind_text(1, since)) return fail("practice_review_unavailable");
  // The rows are collected to the end first; the link lookup then runs on the same connection in a
  // second loop.
  std::vector<std::pair<std::string, std::string>> rows;
  for (;;) {
    auto step = s->step();
    if (!step) return fail("practice_review_unavailable");
    if (*step != storage::StepResult::kRow) break;
    if (s->column_is_null(0)) continue;
    rows.emplace_back(s->column_text(0), text_column(*s, 1).value_or(""));
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& row : rows) {
    // A failed lookup fails the whole list, so a project whose link state is unknown is not
    // offered for review.
    NUVRA_TRY_LET(bool linked,
                  domain::app_capsules::project_has_cloud_workspace_link(db, row.first));
    if (!linked) out.push_back(std::move(row));
  }
  return out;
}

// Takes the candidates by value because it sorts them in place. An `n` above the number of
// candidates returns them all, and 0 returns none.
std::vector<std::string> rank_review_projects(std::vector<PracticeReviewCandidate> candidates,
                                              std::size_t n) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const PracticeReviewCandidate& a, const PracticeReviewCandidate& b) {
                     if (a.corrections != b.corrections) return a.corrections > b.corrections;
                     return a.latest_evidence > b.latest_evidence;
                   });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < candidates.size() && i < n; ++i) {
    out.push_back(candidates[i].project_id);
  }
  return out;
}

std::string personal_review_request(bool chinese) {
  if (chinese) return "回顾最近没做好的地方和反复做的活，把值得固定下来的做法起草出来。";
  return "Look back at what went wrong lately and the work you keep doing, and draft the ways "
         "of working worth keeping.";
}

std::string project_review_request(bool chinese, std::string_view name) {
  if (chinese) {
    return "回顾项目「" + std::string(name) +
           "」里最近没做好、被纠正过的地方，把值得这个项目以后照着做的做法起草出来。";
  }
  return "Look back at what went wrong or was corrected lately in the project \"" +
         std::string(name) + "\", and draft the ways of working this project should keep.";
}

// Roles come first, then projects, which are all queued on the personal assistant. A job that
// cannot be queued is logged and the pass goes on, but a failed database read ends the pass with
// an error; jobs queued before that point stay queued and go uncounted.
Result<std::size_t> run_practice_review(Timestamp now) {
  if (storage::system_mode_is_read_only()) return std::size_t{0};
  const PersonalAgentJobs& jobs = personal_agent_jobs();
  if (!jobs.available()) {
    // exchange returns the previous value, so of several passes, even concurrent ones, a single
    // one logs the message.
    if (!no_queue_said_once().exchange(true)) {
      NUVRA_LOG_INFO(kReviewLogTarget,
                     "[Practices] practice review queues nothing: no personal-agent job queue is "
                     "available");
    }
    return std::size_t{0};
  }
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  const std::string personal_text = personal_review_request(storage_plane::app_locale_is_chinese());
  // Computed once, so every job of this pass carries the same week even if the pass runs across a
  // week boundary.
  const std::string week = local_iso_week_stamp(now).value_or("");
  NUVRA_TRY_LET(std::vector<PersonalAgentRole> roles, list_personal_agent_roles(db));
  std::size_t queued = 0;

  for (const PersonalAgentRole& role : roles) {
    if (!practice_review_enabled(role.config) || is_personal_agent_paused(role.config)) continue;
    const std::string prefix = "practice-review:" + role.id + ":";
    NUVRA_TRY_LET(std::optional<ScheduledJobState> last, last_scheduled_job(db, prefix));
    if (recently_reviewed(now, last)) continue;
    std::optional<Timestamp> latest;
    // When the episodes cannot be listed, latest stays empty and the due check below skips this
    // role without failing the others.
    if (auto listed = ep::list_practice_episodes({PracticeScopeKind::kRole, role.id})) {
      latest = latest_evidence(*listed, [](const ep::PracticeEpisode& e) {
        return !e.covered && counts_as_review_evidence(e);
      });
    }
    if (!practice_review_due(now, last, latest)) continue;
    auto resolved = resolve_personal_agent_role(role.id);
    if (!resolved) continue;
    // The reference serves as source_ref, by which last_scheduled_job finds the job later, and as
    // idempotency key. For role r1 on 20 March 2026 it is "practice-review:r1:2026-W12".
    const std::string reference = prefix + week;
    if (Status q = jobs.enqueue_personal_agent_job(
            {resolved->id, std::string(kJobSource), reference, reference, personal_text});
        !q) {
      NUVRA_LOG_WARN(kReviewLogTarget, "[Practices] practice review not queued: {}", q.error());
    } else {
      ++queued;
    }
  }

  // The roles are read again, so a switch or pause stored while the loop above ran is respected
  // here.
  NUVRA_TRY_LET(std::vector<PersonalAgentRole> again, list_personal_agent_roles(db));
  auto assistant = std::find_if(again.begin(), again.end(), [](const PersonalAgentRole& r) {
    return personal_agent_purpose(r.config) == "personal_assistant";
  });
  if (assistant == again.end()) return queued;
  if (!project_practice_review_enabled(assistant->config) ||
      is_personal_agent_paused(assistant->config)) {
    return queued;
  }
  NUVRA_TRY_LET(std::int64_t recent, recent_project_reviews(db, now));
  // This return also keeps the subtraction below from going negative before the cast to an
  // unsigned type. With 2 recent reviews the budget is 1; with 3 or more the pass ends here.
  if (recent >= kProjectReviewsPerWeek) return queued;
  const std::size_t budget = static_cast<std::size_t>(kProjectReviewsPerWeek - recent);
  NUVRA_TRY_LET(auto projects, list_review_projects(db, now));
  // Ranking returns bare ids, so the names needed for the request text are kept on the side.
  std::map<std::string, std::string> names;
  std::vector<PracticeReviewCandidate> candidates;
  for (const auto& [id, name] : projects) {
    const std::string prefix = std::string(kProjectPrefix) + id + ":";
    NUVRA_TRY_LET(std::optional<ScheduledJobState> last, last_scheduled_job(db, prefix));
    if (recently_reviewed(now, last)) continue;
    auto listed = ep::list_practice_episodes({PracticeScopeKind::kProject, id});
    if (!listed) continue;
    // Stricter than the rule for roles: a task that merely repeats does not count for a project.
    auto evidence = [](const ep::PracticeEpisode& e) {
      return !e.covered && e.kind != ep::PracticeEpisodeKind::kRepeatedTask &&
             counts_as_review_evidence(e);
    };
    if (std::none_of(listed->begin(), listed->end(), evidence)) continue;
    const std::optional<Timestamp> latest = latest_evidence(*listed, evidence);
    const std::size_t corrections =
        std::count_if(listed->begin(), listed->end(), [&](const ep::PracticeEpisode& e) {
          return evidence(e) && e.kind == ep::PracticeEpisodeKind::kUserCorrected;
        });
    // Also guards the dereference below: evidence without a parseable time leaves latest empty,
    // and then this check refuses the project.
    if (!practice_review_due(now, last, latest)) continue;
    names[id] = name;
    candidates.push_back({id, corrections, *latest});
  }
  const bool chinese = storage_plane::app_locale_is_chinese();
  // Ranking happens after all projects are examined, so the budget goes to the most corrected ones
  // and not to the first in database order.
  for (const std::string& id : rank_review_projects(std::move(candidates), budget)) {
    const std::string reference = std::string(kProjectPrefix) + id + ":" + week;
    if (Status q = jobs.enqueue_personal_agent_job({assistant->id, std::string(kJobSource),
                                                    reference, reference,
                                                    project_review_request(chinese, names[id])});
        !q) {
      NUVRA_LOG_WARN(kReviewLogTarget, "[Practices] project practice review not queued: {}",
                     q.error());
    } else {
      ++queued;
    }
  }
  return queued;
}

void start_practice_review() {
  static std::atomic<bool> started{false};
  // Later calls return at once, so a second caller cannot start another loop.
  if (started.exchange(true)) return;
  start_background_task_once(
      runtime::Runtime::shared(),
      BackgroundTask{
          "practice_review", kPassPause,
          []() -> Status {
            // Every outcome is logged here, so the loop itself never reports one.
            try {
              auto queued = run_practice_review(nuvra::now());
              if (!queued) {
                NUVRA_LOG_WARN(kReviewLogTarget, "[Practices] practice review unavailable: {}",
                               queued.error());
              } else if (*queued > 0) {
                // Passes that queue nothing leave no line in the log.
                NUVRA_LOG_INFO(kReviewLogTarget, "[Practices] queued {} practice review(s)",
                               *queued);
              }
            } catch (...) {
              NUVRA_LOG_WARN(kReviewLogTarget, "[Practices] practice review interrupted");
            }
            return ok();
          },
          "", kFirstPassDelay});
}

}  // namespace nuvra::commands::skills::practices::review
