// The visual critic review: frames sampled from a rendered output are shown to a vision model
// through the "video.visual_critic.review" capability, and its answer becomes a checked report
// with follow-ups for re-checked issues, committed beside the revision. It never changes the
// project.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/video_editor/project_store/project_store.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::video_editor::visual_critic {

inline constexpr std::size_t kVisualCriticFrameBudget = 1'000'000;

struct VideoProjectVisualCriticReviewInput {
  std::string project_id;
  std::string video_project_id;
  std::string revision_id;
  std::string content_hash;
  std::string render_job_id;
  std::string connection_instance_id;
  std::string model_id;
  std::string approval_id;
  std::optional<std::string> run_id;
  std::optional<std::string> session_id;
  std::vector<std::string> recheck_issue_ids;
  std::optional<std::string> baseline_revision_id;
  std::optional<std::string> baseline_render_job_id;
  std::optional<boost::json::value> content_plan_context;
  friend bool operator==(const VideoProjectVisualCriticReviewInput&,
                         const VideoProjectVisualCriticReviewInput&) = default;
};
NUVRA_RECORD(VideoProjectVisualCriticReviewInput, "VideoProjectVisualCriticReviewInput",
             field("projectId", &T::project_id), field("videoProjectId", &T::video_project_id),
             field("revisionId", &T::revision_id), field("contentHash", &T::content_hash),
             field("renderJobId", &T::render_job_id),
             field("connectionInstanceId", &T::connection_instance_id),
             field("modelId", &T::model_id), field("approvalId", &T::approval_id),
             field("runId", &T::run_id).defaulted(), field("sessionId", &T::session_id).defaulted(),
             field("recheckIssueIds", &T::recheck_issue_ids).defaulted(),
             field("baselineRevisionId", &T::baseline_revision_id).defaulted(),
             field("baselineRenderJobId", &T::baseline_render_job_id).defaulted(),
             field("contentPlanContext", &T::content_plan_context).defaulted(),
             deny_unknown_fields())

// The answer of a review: the report as the review made it and where it was committed.
struct VideoProjectVisualCriticReviewResult {
  boost::json::value report;
  std::string report_ref;
};
NUVRA_RECORD(VideoProjectVisualCriticReviewResult, "VideoProjectVisualCriticReviewResult",
             field("report", &T::report), field("reportRef", &T::report_ref))

// What the handler settled before the review: the rendered output and the frames to sample.
struct VisualCriticReviewContext {
  project_store::ProjectWorkspace workspace;
  boost::json::value project_document;
  std::string output_digest;
  std::uint64_t duration_frames = 0;
  double fps = 0;
  std::vector<std::uint64_t> sample_frames;
};

struct CriticCapabilityRequest {
  std::string scope_kind;
  std::string scope_id;
  std::string project_id;
  std::string connection_instance_id;
  std::string approval_id;
  std::optional<std::string> run_id;
  std::optional<std::string> session_id;
  boost::json::value input;
};

struct CriticCapabilityRun {
  std::string status;
  boost::json::value output;
  boost::json::value metadata;
};

struct VisualCriticReviewServices {
  // JPEG bytes of the output's frame at that time, at most 960 pixels wide.
  std::function<Result<std::string>(double seconds)> capture_frame;
  std::function<Result<CriticCapabilityRun>(const CriticCapabilityRequest&)> run_capability;
};

struct VisualCriticReview {
  std::string review_ref;
  boost::json::value report;
};

// The model's issues kept with the sample plan's times; "video_visual_critic_response_invalid".
Result<boost::json::array> parse_visual_critic_issues(const boost::json::value& answer,
                                                      const boost::json::value& sample_plan);

// The outcome of one re-checked issue as the answer reports it.
boost::json::value build_recheck_followup(std::string_view issue_id,
                                          const boost::json::value& answer_issues,
                                          const boost::json::value& baseline_revision,
                                          std::string_view baseline_render_job_id,
                                          std::string_view baseline_output_digest,
                                          const boost::json::value& candidate_revision,
                                          std::string_view candidate_render_job_id,
                                          std::string_view candidate_output_digest,
                                          const std::vector<std::uint64_t>& sample_frames);

std::string visual_critic_prompt(const VideoProjectVisualCriticReviewInput& input,
                                 const boost::json::value& sample_plan);

std::string visual_critic_idempotency_key(const VideoProjectVisualCriticReviewInput& input);

Result<VisualCriticReview> review_project_visual_critic(
    const VideoProjectVisualCriticReviewInput& input, const VisualCriticReviewContext& context,
    const VisualCriticReviewServices& services);

}  // namespace nuvra::domain::video_editor::visual_critic
