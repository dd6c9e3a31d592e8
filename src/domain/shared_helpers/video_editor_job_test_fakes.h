// Test stand-ins for the video editor's job seams: a job store that keeps no files and knows
// no render job, whose render starts are refused with a given text, and an ingest runner that
// accepts every start or refuses them all.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/records.h"
#include "domain/shared_helpers/video_editor_jobs.h"
#include "utils/error.h"

namespace nuvra::domain::shared_helpers::job_fakes {

class FilelessJobStore : public VideoEditorJobStore {
 public:
  explicit FilelessJobStore(std::string start_refusal = "render worker refused the job")
      : start_refusal_(std::move(start_refusal)) {}
  std::optional<VideoEditorIngestJobRecord> load_ingest_job_file(std::string_view) const override {
    return std::nullopt;
  }
  std::vector<VideoEditorIngestJobRecord> load_ingest_job_files() const override { return {}; }
  Status write_ingest_job_file(const VideoEditorIngestJobRecord&) const override { return {}; }
  void remove_ingest_job_file(std::string_view) const override {}
  Result<boost::json::value> get_render_job_snapshot(std::string_view job_id) const override {
    return fail("Video editor render job not found: {}", job_id);
  }
  Result<std::string> start_render_job(const boost::json::value&) const override {
    return fail(start_refusal_);
  }
  Status check_render_authority(const company::Project&, std::string_view,
                                const boost::json::value&, std::string_view, const std::string&,
                                std::string_view) const override {
    return fail(std::string("video_render_authority_missing_or_conflicting"));
  }

 private:
  std::string start_refusal_;
};

class CountingIngestRunner : public VideoIngestRunner {
 public:
  explicit CountingIngestRunner(std::optional<std::string> refusal = std::nullopt)
      : refusal_(std::move(refusal)) {}
  Status start(const VideoEditorIngestJobRecord&) const override {
    ++starts;
    if (refusal_) return fail(*refusal_);
    return {};
  }
  mutable int starts = 0;

 private:
  std::optional<std::string> refusal_;
};

}  // namespace nuvra::domain::shared_helpers::job_fakes
