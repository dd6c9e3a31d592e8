// The render job's failure category, retryable flag and retry refusals.
#include "domain/video_records/render_job.h"

#include <algorithm>
#include <initializer_list>
#include <limits>

#include <fmt/core.h>

#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::video_records {
namespace {

// The comparison is case-sensitive, so callers pass lower-cased text and lower-case needles. One
// hit is enough.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
  for (std::string_view needle : needles) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// The first match wins, so the order of the tests is part of the rule: "ffmpeg: no such file" is
// "asset_missing" because the file texts are tried before "ffmpeg".
std::string render_failure_category(std::string_view error) {
  const std::string lower = lowercase_unicode(error);
  if (contains_any(lower, {"cancel"})) return "cancelled";
  if (contains_any(lower, {"audio stream", "audio track"})) return "audio_missing";
  if (contains_any(lower, {"no such file", "does not exist", "asset"})) return "asset_missing";
  if (contains_any(lower, {"permission", "operation not permitted"})) return "permission";
  if (contains_any(lower, {"concat", "runtime", "ffmpeg"})) return "runtime";
  return "render_failed";
}

// This looks at the error text and not at the category, so the two can part: "no such file" has
// the category "asset_missing" and still counts as retryable.
bool render_failure_retryable(std::string_view error) {
  return !contains_any(lowercase_unicode(error), {"asset_missing", "does not exist", "permission"});
}

// The retryable flag matters for failed jobs alone; a cancelled job passes whatever its flag says.
// Both then need a stored request.
Status check_render_job_retry(const VideoEditorRenderJobRecord& job) {
  if (job.status == "failed") {
    if (!job.retryable) {
      return fail(fmt::format("Video editor render job is not retryable: {}.",
                              job.error.value_or("non-retryable failure")));
    }
  } else if (job.status != "cancelled") {
    return fail(
        fmt::format("Video editor render job is not retryable from status {}.", job.status));
  }
  if (!job.request) {
    return fail("Video editor render job cannot be retried because request is missing.");
  }
  return {};
}

bool recover_interrupted_render_job(VideoEditorRenderJobRecord& job) {
  if (job.status != "queued" && job.status != "running") return false;
  // The time is taken once so that both stamps below are equal.
  const std::string time = now_rfc3339();
  job.status = "failed";
  job.stage = "interrupted";
  // A percent of 100 marks an ended job here, so it is no sign of success.
  job.progress_percent = 100;
  job.finished_at = time;
  job.last_progress_at = time;
  job.error = "Video render was interrupted before the app restarted.";
  job.retryable = true;
  job.failure_category = "interrupted";
  job.diagnostics.push_back(
      {"warning", "render-job-interrupted",
       "Previous render worker did not survive app restart; retry the render job."});
  return true;
}

// No error or failure category is set, which leaves those of the record as they were.
bool cancel_render_job_record(VideoEditorRenderJobRecord& job) {
  if (job.status != "queued" && job.status != "running") return false;
  const std::string time = now_rfc3339();
  job.status = "cancelled";
  job.stage = "cancelled";
  job.finished_at = time;
  job.last_progress_at = time;
  job.diagnostics.push_back({"warning", "render-job-cancelled", "Render job was cancelled by the user."});
  return true;
}

void apply_render_job_progress(VideoEditorRenderJobRecord& job, std::string_view stage,
                               double percent) {
  // A worker's step may arrive after the cancel and must not overwrite its stage.
  if (job.status == "cancelled") return;
  job.stage = std::string(stage);
  // 150 becomes 99 and -3 becomes 0. NaN fails the comparison and so gives 0 as well.
  job.progress_percent = percent >= 0 ? std::min(percent, 99.0) : 0.0;
  job.last_progress_at = now_rfc3339();
}

// Holding the value at the maximum keeps unsigned addition from wrapping to 0.
std::uint32_t next_render_attempt(std::uint32_t attempt) {
  return attempt == std::numeric_limits<std::uint32_t>::max() ? attempt : attempt + 1;
}

}  // namespace nuvra::domain::video_records
