// The cancel of a waiting or running render job, written against the narrow view of the
// render job registry it needs; the registry runs it under its one lock.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/video_records/render_job.h"
#include "utils/error.h"

namespace nuvra::domain::video_editor::render_cancel {

using video_records::VideoEditorRenderJobRecord;

// Final jobs kept in memory; job files stay on disk.
inline constexpr std::size_t kFinalRenderJobsKept = 128;

// What the cancel uses of the render job registry, all while the registry's lock is held.
class LockedRenderJobRegistry {
 public:
  virtual ~LockedRenderJobRegistry() = default;
  virtual VideoEditorRenderJobRecord* find(std::string_view job_id) = 0;
  // The record of the job's file, none when there is none.
  virtual std::optional<VideoEditorRenderJobRecord> read_job_file(std::string_view job_id) = 0;
  virtual void insert(VideoEditorRenderJobRecord record) = 0;
  virtual Status persist(const VideoEditorRenderJobRecord& record) = 0;
  virtual std::vector<const VideoEditorRenderJobRecord*> records() const = 0;
  virtual void remove(std::string_view job_id) = 0;
};

// The job's record after the call; none when the registry and the job files do not know it.
// A failed write of the record leaves it cancelled in memory, where the worker reads it.
std::optional<VideoEditorRenderJobRecord> cancel_render_job(LockedRenderJobRegistry& registry,
                                                            std::string_view job_id);

// Drops the oldest final jobs (by queuedAt, then id) beyond kFinalRenderJobsKept.
void trim_final_render_jobs(LockedRenderJobRegistry& registry);

}  // namespace nuvra::domain::video_editor::render_cancel
