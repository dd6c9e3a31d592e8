// Render job cancellation over the locked registry.
#include "domain/video_editor/render_cancel/render_cancel.h"

#include <algorithm>
#include <string>
#include <utility>

namespace nuvra::domain::video_editor::render_cancel {

// Cancels one job and then bounds how many finished jobs stay in memory. The cancel edits the
// registry's own record through a pointer and trims last, so the trim already counts the job just
// cancelled.
void trim_final_render_jobs(LockedRenderJobRegistry& registry) {
  std::vector<std::pair<std::string, std::string>> finals;  // queuedAt, id
  for (const auto* record : registry.records()) {
    if (record->status == "failed" || record->status == "succeeded" ||
        record->status == "cancelled") {
      finals.emplace_back(record->queued_at, record->job_id);
    }
  }
  if (finals.size() <= kFinalRenderJobsKept) return;
  std::sort(finals.begin(), finals.end());
  // With 130 final jobs the excess is 2, and the two smallest pairs go.
  const std::size_t excess = finals.size() - kFinalRenderJobsKept;
  for (std::size_t i = 0; i < excess; ++i) registry.remove(finals[i].second);
}

std::optional<VideoEditorRenderJobRecord> cancel_render_job(LockedRenderJobRegistry& registry,
                                                            std::string_view job_id) {
  if (!registry.find(job_id)) {
    auto stored = registry.read_job_file(job_id);
    if (!stored) return std::nullopt;
    registry.insert(std::move(*stored));
  }
  auto* record = registry.find(job_id);
  if (!record) return std::nullopt;
  video_records::cancel_render_job_record(*record);
  (void)registry.persist(*record);
  // Copied before the trim, which can remove this very record when it is among the oldest; the
  // pointer must not be used after that.
  VideoEditorRenderJobRecord result = *record;
  trim_final_render_jobs(registry);
  return result;
}

}  // namespace nuvra::domain::video_editor::render_cancel
