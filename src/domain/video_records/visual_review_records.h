// Visual observations of a video project revision and visual critic reports of a rendered
// output: their refusing records and the checks a read or committed document must pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/records/critic_route.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::video_records {

enum class VideoVisualObservationStatusV1 { kPassed, kNeedsCorrection };
NUVRA_STRING_ENUM(VideoVisualObservationStatusV1, "VideoVisualObservationStatusV1",
                  value(VideoVisualObservationStatusV1::kPassed, "passed"),
                  value(VideoVisualObservationStatusV1::kNeedsCorrection, "needs_correction"))

struct VideoVisualObservationRevisionV1 {
  std::string revision_id;
  std::optional<std::string> parent_revision_id;
  std::uint64_t sequence = 0;
  std::string content_hash;
  friend bool operator==(const VideoVisualObservationRevisionV1&,
                         const VideoVisualObservationRevisionV1&) = default;
};
NUVRA_RECORD(VideoVisualObservationRevisionV1, "VideoVisualObservationRevisionV1",
             field("revisionId", &T::revision_id),
             field("parentRevisionId", &T::parent_revision_id), field("sequence", &T::sequence),
             field("contentHash", &T::content_hash), deny_unknown_fields(), optional_tail())

struct VideoVisualObservationIssueV1 {
  std::string clip_id;
  std::uint64_t frame = 0;
  std::string code;
  std::string message;
  std::string artifact_ref;
  friend bool operator==(const VideoVisualObservationIssueV1&,
                         const VideoVisualObservationIssueV1&) = default;
};
NUVRA_RECORD(VideoVisualObservationIssueV1, "VideoVisualObservationIssueV1",
             field("clipId", &T::clip_id), field("frame", &T::frame), field("code", &T::code),
             field("message", &T::message), field("artifactRef", &T::artifact_ref),
             deny_unknown_fields(), optional_tail())

struct VideoVisualObservationTransformV1 {
  std::optional<double> x;
  std::optional<double> y;
  friend bool operator==(const VideoVisualObservationTransformV1&,
                         const VideoVisualObservationTransformV1&) = default;
};
NUVRA_RECORD(VideoVisualObservationTransformV1, "VideoVisualObservationTransformV1",
             field("x", &T::x), field("y", &T::y), deny_unknown_fields(), optional_tail())

struct VideoVisualObservationCorrectionCommandV1 {
  std::string type;
  std::string clip_id;
  VideoVisualObservationTransformV1 transform;
  friend bool operator==(const VideoVisualObservationCorrectionCommandV1&,
                         const VideoVisualObservationCorrectionCommandV1&) = default;
};
NUVRA_RECORD(VideoVisualObservationCorrectionCommandV1, "VideoVisualObservationCorrectionCommandV1",
             field("type", &T::type), field("clipId", &T::clip_id),
             field("transform", &T::transform), deny_unknown_fields(), optional_tail())

struct VideoVisualObservationCorrectionProposalV1 {
  std::string issue_code;
  std::string clip_id;
  VideoVisualObservationCorrectionCommandV1 command;
  std::string rationale;
  friend bool operator==(const VideoVisualObservationCorrectionProposalV1&,
                         const VideoVisualObservationCorrectionProposalV1&) = default;
};
NUVRA_RECORD(VideoVisualObservationCorrectionProposalV1,
             "VideoVisualObservationCorrectionProposalV1", field("issueCode", &T::issue_code),
             field("clipId", &T::clip_id), field("command", &T::command),
             field("rationale", &T::rationale), deny_unknown_fields(), optional_tail())

struct VideoVisualObservationV1 {
  std::string schema_version;
  std::string project_id;
  VideoVisualObservationRevisionV1 revision;
  VideoVisualObservationStatusV1 status = VideoVisualObservationStatusV1::kPassed;
  std::uint64_t sampled_frame_count = 0;
  std::vector<VideoVisualObservationIssueV1> issues;
  std::vector<VideoVisualObservationCorrectionProposalV1> correction_proposals;
  std::vector<std::string> evidence_refs;
  friend bool operator==(const VideoVisualObservationV1&,
                         const VideoVisualObservationV1&) = default;
};
NUVRA_RECORD(VideoVisualObservationV1, "VideoVisualObservationV1",
             field("schemaVersion", &T::schema_version), field("projectId", &T::project_id),
             field("revision", &T::revision), field("status", &T::status),
             field("sampledFrameCount", &T::sampled_frame_count), field("issues", &T::issues),
             field("correctionProposals", &T::correction_proposals),
             field("evidenceRefs", &T::evidence_refs), deny_unknown_fields(), optional_tail())

inline constexpr std::string_view kVisualObservationSchema = "nuvra.video.visual_observation.v1";

// Whether the text holds an absolute path ("file://", a leading "/" or "\\", or a word between
// Unicode white space that, stripped of quotes, brackets, commas and dots, starts with "/",
// "\\" or a drive letter with ":\" or ":/").
bool contains_absolute_path(std::string_view text);

// "video-visual-observation-frame:<project>:<revision>:<frame index>:<locator>", the index
// decimal (an optional "+"), the locator not only ":" and without an absolute path.
bool is_visual_observation_frame_ref(std::string_view text, std::string_view video_project_id,
                                     std::string_view revision_id);

// The checks of a read (no `expected_content_hash`) or committed visual observation, in order;
// each fails with its code: "video_visual_observation_invalid", "..._schema_invalid",
// "..._project_mismatch", "..._revision_mismatch", "..._content_hash_mismatch",
// "..._evidence_invalid". `doubled_text` is the value's own text when that names a key twice:
// the record is then read from it, so the key is refused where the parsed value kept its last.
Result<VideoVisualObservationV1> validate_visual_observation(
    const boost::json::value& value, std::string_view video_project_id,
    std::string_view revision_id, std::optional<std::string_view> expected_content_hash,
    std::optional<std::string_view> doubled_text = std::nullopt);
// The checks of a read, on a stored file's text: a key it names twice in a record fails the
// read ("video_visual_observation_invalid"), where its parsed value keeps the last.
Result<VideoVisualObservationV1> validate_visual_observation_text(std::string_view text,
                                                                  std::string_view video_project_id,
                                                                  std::string_view revision_id);

// The report's `critic` is the connector records' route.
using connectors::records::CriticRoute;

struct VisualCriticRevision {
  std::string revision_id;
  std::string content_hash;
  std::uint64_t sequence = 0;
  friend bool operator==(const VisualCriticRevision&, const VisualCriticRevision&) = default;
};
NUVRA_RECORD(VisualCriticRevision, "Revision", field("revisionId", &T::revision_id),
             field("contentHash", &T::content_hash), field("sequence", &T::sequence),
             deny_unknown_fields())

struct VisualCriticSample {
  std::uint64_t frame = 0;
  std::uint64_t time_ms = 0;
  std::string sha256;
  friend bool operator==(const VisualCriticSample&, const VisualCriticSample&) = default;
};
NUVRA_RECORD(VisualCriticSample, "Sample", field("frame", &T::frame), field("timeMs", &T::time_ms),
             field("sha256", &T::sha256), deny_unknown_fields())

struct VisualCriticFrameRange {
  std::uint64_t start_frame = 0;
  std::uint64_t end_frame_exclusive = 0;
  friend bool operator==(const VisualCriticFrameRange&, const VisualCriticFrameRange&) = default;
};
NUVRA_RECORD(VisualCriticFrameRange, "FrameRange", field("startFrame", &T::start_frame),
             field("endFrameExclusive", &T::end_frame_exclusive), deny_unknown_fields())

struct VisualCriticSamplePlan {
  std::uint64_t duration_frames = 0;
  double fps = 0;
  std::vector<VisualCriticSample> samples;
  std::vector<VisualCriticFrameRange> uncovered_ranges;
  friend bool operator==(const VisualCriticSamplePlan&, const VisualCriticSamplePlan&) = default;
};
NUVRA_RECORD(VisualCriticSamplePlan, "SamplePlan", field("durationFrames", &T::duration_frames),
             field("fps", &T::fps), field("samples", &T::samples),
             field("uncoveredRanges", &T::uncovered_ranges), deny_unknown_fields())

struct VisualCriticRegion {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const VisualCriticRegion&, const VisualCriticRegion&) = default;
};
NUVRA_RECORD(VisualCriticRegion, "Region", field("x", &T::x), field("y", &T::y),
             field("width", &T::width), field("height", &T::height), deny_unknown_fields())

struct VisualCriticIssue {
  std::string id;
  std::string severity;
  std::string category;
  std::uint64_t frame = 0;
  std::uint64_t time_ms = 0;
  VisualCriticRegion region;
  std::string rule;
  std::string summary;
  std::string remediation_brief;
  std::vector<std::string> target_ids;
  friend bool operator==(const VisualCriticIssue&, const VisualCriticIssue&) = default;
};
NUVRA_RECORD(VisualCriticIssue, "Issue", field("id", &T::id), field("severity", &T::severity),
             field("category", &T::category), field("frame", &T::frame),
             field("timeMs", &T::time_ms), field("region", &T::region), field("rule", &T::rule),
             field("summary", &T::summary), field("remediationBrief", &T::remediation_brief),
             field("targetIds", &T::target_ids), deny_unknown_fields())

struct VisualCriticFollowup {
  std::string issue_id;
  VisualCriticRevision baseline_revision;
  std::string baseline_render_job_id;
  std::string baseline_output_digest;
  VisualCriticRevision candidate_revision;
  std::string candidate_render_job_id;
  std::string candidate_output_digest;
  std::vector<std::uint64_t> sampled_frames;
  std::string status;
  std::string summary;
  friend bool operator==(const VisualCriticFollowup&, const VisualCriticFollowup&) = default;
};
NUVRA_RECORD(VisualCriticFollowup, "Followup", field("issueId", &T::issue_id),
             field("baselineRevision", &T::baseline_revision),
             field("baselineRenderJobId", &T::baseline_render_job_id),
             field("baselineOutputDigest", &T::baseline_output_digest),
             field("candidateRevision", &T::candidate_revision),
             field("candidateRenderJobId", &T::candidate_render_job_id),
             field("candidateOutputDigest", &T::candidate_output_digest),
             field("sampledFrames", &T::sampled_frames), field("status", &T::status),
             field("summary", &T::summary), deny_unknown_fields())

struct VisualCriticReportV1 {
  std::string schema_version;
  std::string project_id;
  std::string video_project_id;
  VisualCriticRevision revision;
  std::string render_job_id;
  std::string output_digest;
  std::uint64_t round = 1;
  std::string status;
  VisualCriticSamplePlan sample_plan;
  std::string sample_plan_digest;
  CriticRoute critic;
  std::vector<VisualCriticIssue> issues;
  std::vector<VisualCriticFollowup> followups;
  friend bool operator==(const VisualCriticReportV1&, const VisualCriticReportV1&) = default;
};
NUVRA_RECORD(VisualCriticReportV1, "VisualCriticReportV1",
             field("schemaVersion", &T::schema_version), field("projectId", &T::project_id),
             field("videoProjectId", &T::video_project_id), field("revision", &T::revision),
             field("renderJobId", &T::render_job_id), field("outputDigest", &T::output_digest),
             field("round", &T::round), field("status", &T::status),
             field("samplePlan", &T::sample_plan),
             field("samplePlanDigest", &T::sample_plan_digest), field("critic", &T::critic),
             field("issues", &T::issues), field("followups", &T::followups), deny_unknown_fields())

inline constexpr std::string_view kVisualCriticSchema = "nuvra.video.visual_critic.v1";
using connectors::records::kVisualCriticCapability;
inline constexpr std::string_view kVisualCriticReportInvalid = "video_visual_critic_report_invalid";

// 1 to 160 characters of ASCII letters, digits, "-", ".", ":" and "_".
bool is_visual_critic_identifier(std::string_view text);
// "sha256:" and 64 lower-case hexadecimal digits.
bool is_visual_critic_digest(std::string_view text);
// Not blank, at most `limit` bytes, no web, file or data address and no credential words.
bool is_visual_critic_text(std::string_view text, std::size_t limit);
// The frame's time in milliseconds at `fps`, rounded half away from zero and held to u64.
std::uint64_t visual_critic_frame_time_ms(std::uint64_t frame, double fps);
// "sha256:" and the SHA-256 of the plan's text: frames, fps in its shortest plain decimal and
// each sample's frame, time and digest; the uncovered ranges take no part.
std::string visual_critic_sample_plan_digest(const VisualCriticSamplePlan& plan);

// The checks of a read or committed report, every failure kVisualCriticReportInvalid.
// `doubled_text` as for the visual observation.
Result<VisualCriticReportV1> validate_visual_critic_report(
    const boost::json::value& value, std::string_view video_project_id,
    std::string_view revision_id, std::string_view render_job_id,
    std::optional<std::string_view> expected_output_digest,
    std::optional<std::string_view> doubled_text = std::nullopt);
// The checks of a read, on a stored report's text: a key it names twice in a record fails them.
Result<VisualCriticReportV1> validate_visual_critic_report_text(std::string_view text,
                                                                std::string_view video_project_id,
                                                                std::string_view revision_id,
                                                                std::string_view render_job_id);

}  // namespace nuvra::domain::video_records
