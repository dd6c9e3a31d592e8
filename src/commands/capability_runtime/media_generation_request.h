// The media generation request as the web interface sends it, with its nested records, and
// its admission: the checks the media adapters can honour and the flat generation input with
// the request context that goes beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/config/media_records.h"
#include "domain/design_boards/board_context_snapshots.h"
#include "domain/design_boards/design_scene_records.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::capability_runtime {

// The saved board context snapshot a generation belongs to, and the previs source it is made
// from; both strict.
using domain::design_boards::BoardContextSnapshotRef;
using domain::design_boards::MediaPrevisSourceRef;

struct MediaExecutionSelection {
  std::optional<std::string> provider_id, binding_id, execution_target_id, route_id, model_id;
};
NUVRA_RECORD(MediaExecutionSelection, "MediaExecutionSelection",
             field("providerId", &T::provider_id), field("bindingId", &T::binding_id),
             field("executionTargetId", &T::execution_target_id), field("routeId", &T::route_id),
             field("modelId", &T::model_id))

// The request's references, output options and customisations are the media pipeline's own.
using domain::workflow_capabilities::MediaGenerationCustomization;
using domain::workflow_capabilities::MediaGenerationOutputOptions;
using domain::workflow_capabilities::MediaGenerationReferenceInput;
using domain::workflow::MediaBrandPalette;

// The written identity of a character of a staged character workflow.
struct MediaCharacterAnchorBrief {
  std::string character_name;
  std::string identity_type;
  std::string identity_description;
  std::vector<std::string> stable_traits;
  std::vector<std::string> current_look;
  std::string additional_direction;
  friend bool operator==(const MediaCharacterAnchorBrief&,
                         const MediaCharacterAnchorBrief&) = default;
};
NUVRA_RECORD(MediaCharacterAnchorBrief, "MediaCharacterAnchorBrief",
             field("characterName", &T::character_name), field("identityType", &T::identity_type),
             field("identityDescription", &T::identity_description),
             field("stableTraits", &T::stable_traits), field("currentLook", &T::current_look),
             field("additionalDirection", &T::additional_direction), deny_unknown_fields())

struct MediaWorkflowContext {
  std::string kind;  // "character_anchor" or "character_derivation"
  std::string draft_key;
  std::string template_version;
  std::string stage;
  std::optional<std::string> depends_on_job_id;
  std::optional<MediaCharacterAnchorBrief> character_anchor_brief;
  friend bool operator==(const MediaWorkflowContext&, const MediaWorkflowContext&) = default;
};
NUVRA_RECORD(MediaWorkflowContext, "MediaWorkflowContext", field("kind", &T::kind),
             field("draftKey", &T::draft_key), field("templateVersion", &T::template_version),
             field("stage", &T::stage), field("dependsOnJobId", &T::depends_on_job_id),
             field("characterAnchorBrief", &T::character_anchor_brief), deny_unknown_fields())

struct GenerateMediaArtifactRequestV2 {
  std::optional<BoardContextSnapshotRef> board_context_ref;
  std::string capability_id;
  std::string profile_id;
  std::optional<std::string> offer_id, media_source_kind;
  std::string prompt;
  std::optional<std::string> negative_prompt, run_id, role_id, project_id, cwd;
  std::optional<MediaExecutionSelection> selection;
  std::optional<MediaGenerationOutputOptions> output;
  std::optional<std::vector<MediaGenerationReferenceInput>> references;
  std::optional<config::MaterialSelection> material_selection;
  std::optional<config::CharacterUsageSelection> character_usage;
  std::optional<config::CharacterSubmissionPreviewProof> character_preview;
  std::optional<MediaPrevisSourceRef> previs_source_ref;
  std::optional<MediaGenerationCustomization> customizations;
  std::optional<MediaWorkflowContext> workflow_context;
  std::optional<std::string> output_directory, output_file_name;
};
NUVRA_RECORD(
    GenerateMediaArtifactRequestV2, "GenerateMediaArtifactRequestV2",
    field("boardContextRef", &T::board_context_ref), field("capabilityId", &T::capability_id),
    field("profileId", &T::profile_id), field("offerId", &T::offer_id),
    field("mediaSourceKind", &T::media_source_kind), field("prompt", &T::prompt),
    field("negativePrompt", &T::negative_prompt), field("runId", &T::run_id),
    field("roleId", &T::role_id), field("projectId", &T::project_id), field("cwd", &T::cwd),
    field("selection", &T::selection), field("output", &T::output),
    field("references", &T::references), field("materialSelection", &T::material_selection),
    field("characterUsage", &T::character_usage), field("characterPreview", &T::character_preview),
    field("previsSourceRef", &T::previs_source_ref), field("customizations", &T::customizations),
    field("workflowContext", &T::workflow_context), field("outputDirectory", &T::output_directory),
    field("outputFileName", &T::output_file_name))

// What a request carries beside its generation input.
struct MediaRequestContext {
  std::optional<config::CharacterSubmissionPreviewProof> character_preview;
  std::string profile_id;
  std::string original_prompt;
  std::optional<std::string> offer_id;
  std::optional<std::string> media_source_kind;
  std::optional<config::CharacterUsageSelection> character_usage;
  std::optional<MediaWorkflowContext> workflow_context;
};

inline constexpr std::string_view kManagedGatewaySourceKind = "nuvra_managed_gateway";
inline constexpr std::string_view kManagedGatewayProviderId = "velkora";

// The local paths of the references that are pictures (kind "image", or one of the five
// picture roles), trimmed, in order, repeats kept; absent rather than empty.
std::optional<std::vector<std::string>> collect_reference_image_paths(
    const std::optional<std::vector<MediaGenerationReferenceInput>>& references);

// The mode a profile id names, after lower-casing ASCII and turning blanks and underscores into
// hyphens; none for a profile no mode belongs to.
std::optional<std::string> media_mode_for_profile(std::string_view profile_id);

// The admission of one request: the first failing check's message, or the flat input with its
// context. Reads nothing and writes nothing.
Result<std::pair<config::GenerateMediaArtifactInput, MediaRequestContext>>
validate_media_generation_request(GenerateMediaArtifactRequestV2 request);

}  // namespace nuvra::commands::capability_runtime
