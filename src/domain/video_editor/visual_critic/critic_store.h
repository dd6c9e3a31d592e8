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

namespace nuvra::domain::video_editor::visual_critic {

inline constexpr std::size_t kVisualCriticReportLimit = 65536;

struct StoredVisualCriticReport {
  std::filesystem::path path;
  std::optional<boost::json::value> report;  // none: no report stored yet
};

struct VisualCriticCommitInput {
  std::string project_id;
  std::string video_project_id;
  std::string revision_id;
  std::string render_job_id;
  std::string expected_output_digest;
  boost::json::value report_json;
};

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
    const project_store::ProjectWorkspace& workspace, const VisualCriticCommitInput& input);

// The frame of the stored report's first issue with that id; none when it has none.
// "video_visual_critic_recheck_report_missing" without a report.
Result<std::optional<std::uint64_t>> visual_critic_issue_frame(
    const project_store::ProjectWorkspace& workspace, std::string_view video_project_id,
    std::string_view revision_id, std::string_view render_job_id, std::string_view issue_id);

}  // namespace nuvra::domain::video_editor::visual_critic
