// The user's sorting and review of finished media jobs, kept under "assetCuration" of a job's
// metadata: an asset state, placement labels, a note and tags, and a character review bound to
// exactly the character revision and references the generation used (for a video, with a
// derived file accepted by its project-relative path and SHA-256).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "commands/config/media_records.h"
#include "domain/video_editor/project_delivery_evidence/accepted_silent.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::capability_runtime {

enum class CharacterReviewDecision { kConsistent, kIdentityDrift, kNeedsReview };
NUVRA_STRING_ENUM(CharacterReviewDecision, "CharacterReviewDecision",
                  value(CharacterReviewDecision::kConsistent, "consistent"),
                  value(CharacterReviewDecision::kIdentityDrift, "identity_drift"),
                  value(CharacterReviewDecision::kNeedsReview, "needs_review"));

using domain::video_editor::project_delivery_evidence::AcceptedVideoDerivative;

// A verdict refuses members it does not know, so a misspelt key never passes as no value.
struct CharacterReviewInput {
  std::string project_id;
  std::string artifact_id;
  std::string expected_updated_at;
  config::CharacterUsageSelection character_usage;
  CharacterReviewDecision decision = CharacterReviewDecision::kNeedsReview;
  std::optional<std::string> note;
  std::optional<AcceptedVideoDerivative> accepted_derivative;
};
NUVRA_RECORD(CharacterReviewInput, "CharacterReviewInput", field("projectId", &T::project_id),
             field("artifactId", &T::artifact_id),
             field("expectedUpdatedAt", &T::expected_updated_at),
             field("characterUsage", &T::character_usage), field("decision", &T::decision),
             field("note", &T::note), field("acceptedDerivative", &T::accepted_derivative),
             deny_unknown_fields())

struct MediaJobCurationInput {
  std::string job_id;
  std::optional<std::string> asset_state, collection, episode, scene, segment, note;
  std::optional<std::vector<std::string>> tags;
  std::optional<CharacterReviewInput> character_review;
};
NUVRA_RECORD(MediaJobCurationInput, "MediaJobCurationInput", field("jobId", &T::job_id),
             field("assetState", &T::asset_state), field("collection", &T::collection),
             field("episode", &T::episode), field("scene", &T::scene),
             field("segment", &T::segment), field("note", &T::note), field("tags", &T::tags),
             field("characterReview", &T::character_review))

inline constexpr std::size_t kMaxReviewNoteChars = 2000;

// The new metadata: the request's non-blank values replace stored ones, nothing is removed,
// "schemaVersion" 1 and "updatedAt" the write time.
Result<boost::json::object> apply_media_asset_curation(
    const boost::json::value& metadata, const MediaJobCurationInput& input,
    std::string_view written_at, const std::optional<boost::json::object>& review);

// One guarded write of the job's curation; every refusal leaves the row as it was.
Result<domain::workflow_capabilities::MediaJobRecord> update_media_job_curation(
    const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease,
    const MediaJobCurationInput& input);

}  // namespace nuvra::commands::capability_runtime
