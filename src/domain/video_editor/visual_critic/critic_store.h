// Visual critic reports: one checked JSON document per render job of a revision, in the
// revision's "visual-critic" folder, written once and never through a link.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/video_editor/project_store/project_store.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::video_editor::visual_critic {

inline constexpr std::size_t kVisualCriticReportLimit = 65536;

struct StoredVisualCriticReport {
  std::filesystem::path path;
  std::optional<boost::json::value> report;  // none: no report stored yet
};

struct VideoProjectVisualCriticCommitInput {
  std::string project_id;
  std::string video_project_id;
  std::string revision_id;
  std::string render_job_id;
  std::string expected_output_digest;
  boost::json::value report_json;
  // The text of `report_json` as given, kept only when it names a key twice.
  std::optional<std::string> report_text;
  friend bool operator==(const VideoProjectVisualCriticCommitInput&,
                         const VideoProjectVisualCriticCommitInput&) = default;
};
NUVRA_RECORD(VideoProjectVisualCriticCommitInput, "VideoProjectVisualCriticCommitInput",
             field("projectId", &T::project_id), field("videoProjectId", &T::video_project_id),
             field("revisionId", &T::revision_id), field("renderJobId", &T::render_job_id),
             field("expectedOutputDigest", &T::expected_output_digest),
             field("reportJson", &T::report_json), field("reportText", &T::report_text).skip())

// "video_visual_critic_path_invalid" when any existing prefix of the path is a link.
Status check_critic_folder_links(const std::filesystem::path& path);

// The stored report checked again, or none. Errors: the path's, "video_visual_critic_read_failed",
// "video_visual_critic_report_oversized", "video_visual_critic_report_invalid".
Result<StoredVisualCriticReport> read_visual_critic_document(
    const project_store::ProjectWorkspace& workspace, std::string_view video_project_id,
    std::string_view revision_id, std::string_view render_job_id);

// Checks, then writes once: identical bytes succeed, different bytes fail with
// "video_visual_critic_report_conflict".
Result<StoredVisualCriticReport> commit_visual_critic_document(
    const project_store::ProjectWorkspace& workspace,
    const VideoProjectVisualCriticCommitInput& input);

// The frame of the stored report's first issue with that id; none when it has none.
// "video_visual_critic_recheck_report_missing" without a report.
Result<std::optional<std::uint64_t>> visual_critic_issue_frame(
    const project_store::ProjectWorkspace& workspace, std::string_view video_project_id,
    std::string_view revision_id, std::string_view render_job_id, std::string_view issue_id);

}  // namespace nuvra::domain::video_editor::visual_critic
