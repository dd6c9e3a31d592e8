/*
 * Swaps the stored metadata title of media jobs for the display title of their artifact. The
 * single-job lookup wraps its record in a one-element list and sends it through the same batch
 * function, so both apply the same rules.
 */
#include "commands/workflow/media_job_titles.h"

#include <boost/json.hpp>

#include "domain/live_artifacts/display_titles.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/text.h"

namespace nuvra::commands::workflow {

namespace caps = domain::workflow_capabilities;

Status apply_media_job_display_titles(std::vector<caps::MediaJobRecord>& jobs) {
  std::vector<std::string> titles;
  std::vector<caps::MediaJobRecord*> titled_jobs;
  titles.reserve(jobs.size());
  for (caps::MediaJobRecord& job : jobs) {
    const boost::json::object* meta = job.metadata.if_object();
    const boost::json::value* title = meta ? meta->if_contains("title") : nullptr;
    if (!job.artifact_id || !title || !title->is_string()) continue;
    titles.emplace_back(title->as_string());
    titled_jobs.push_back(&job);
  }
  std::vector<domain::live_artifacts::TitledArtifact> titled;
  for (std::size_t i = 0; i < titled_jobs.size(); ++i) {
    // The string pointers are taken only now, after `titles` has stopped growing; a later
    // reallocation would leave them dangling.
    titled.push_back({*titled_jobs[i]->artifact_id, &titles[i]});
  }
  // On an error the function returns here, before any job is written, so the jobs keep the titles
  // they came with.
  NUVRA_TRY(domain::live_artifacts::apply_artifact_display_titles(titled));
  for (std::size_t i = 0; i < titled_jobs.size(); ++i) {
    titled_jobs[i]->metadata.as_object()["title"] = titles[i];
  }
  return ok();
}

Result<std::optional<caps::MediaJobRecord>> delivery_media_job_with_title(std::string_view job_id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(auto job, caps::get_media_job(c, trim(job_id)));
  std::vector<caps::MediaJobRecord> one;
  if (job) one.push_back(std::move(*job));
  NUVRA_TRY(apply_media_job_display_titles(one));
  if (one.empty()) return std::optional<caps::MediaJobRecord>();
  return std::optional<caps::MediaJobRecord>(std::move(one.front()));
}

}  // namespace nuvra::commands::workflow
