// The practice review: about once an hour, for every personal-agent role and every project
// whose recent chat turns show new, uncovered practice episodes, a scheduled job asks a
// personal agent to look back and draft ways of working. A scope is reviewed at most once per
// ISO week (the review reference is the job's idempotency key) and not within 7 days of its
// last review; at most 3 project reviews a week in all, on the personal assistant.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/skills/practices/episodes/practice_episodes.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/time.h"

namespace nuvra::commands::skills::practices::review {

inline constexpr std::string_view kReviewLogTarget = "nuvra::commands::skills::practices::review";
inline constexpr std::chrono::seconds kFirstPassDelay{300};
inline constexpr std::chrono::seconds kPassPause{3600};
inline constexpr std::chrono::seconds kMinReviewGap{604800};
inline constexpr std::int64_t kProjectReviewsPerWeek = 3;
inline constexpr std::string_view kJobSource = "schedule";

// The newest scheduled job of a review reference prefix.
struct ScheduledJobState {
  std::optional<Timestamp> time;  // finished_at, else updated_at, when either parses
  bool in_flight = false;         // queued or claimed
};

struct PracticeReviewCandidate {
  std::string project_id;
  std::size_t corrections = 0;
  Timestamp latest_evidence;
};

// "personal_agent_job_unavailable" when the query fails.
Result<std::optional<ScheduledJobState>> last_scheduled_job(storage::Connection& db,
                                                            std::string_view prefix);
bool practice_review_due(Timestamp now, const std::optional<ScheduledJobState>& last,
                         const std::optional<Timestamp>& latest_evidence);
// Everything but failures of web HTTP status and web HTTP requests.
bool counts_as_review_evidence(const episodes::PracticeEpisode& episode);
// Live, non-personal projects with user turns in the last 60 days and no cloud workspace
// link, in the database's order; "practice_review_unavailable".
Result<std::vector<std::pair<std::string, std::string>>> list_review_projects(
    storage::Connection& db, Timestamp now);
// Most corrections first, then the latest evidence; stable; the first `n` ids.
std::vector<std::string> rank_review_projects(std::vector<PracticeReviewCandidate> candidates,
                                              std::size_t n);

// The request texts of the two reviews, Chinese when the application's locale is.
std::string personal_review_request(bool chinese);
std::string project_review_request(bool chinese, std::string_view project_name);

// One pass at `now` (UTC): the number of jobs queued. Nothing while read-only, nor without a
// personal-agent job queue (said once per process).
Result<std::size_t> run_practice_review(Timestamp now);

// Starts the hourly loop once per process: first pass 300 s after the call, then 3,600 s after
// the end of each pass.
void start_practice_review();

}  // namespace nuvra::commands::skills::practices::review
