// The records of media generation that the route resolution and the request checks pass
// around: the ComfyUI model recipe, the route request and the resolved route, and the media
// generation request with its input assets, material selection and character usage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/design_boards/design_scene_records.h"
#include "domain/image_materials/material_selection.h"
#include "domain/workflow/neighbour_records.h"
#include "utils/record.h"

namespace nuvra::commands::config {

// Where an imported workflow takes one input: a node of its graph and one input of it.
struct Slot {
  std::string node;
  std::string input;
  friend bool operator==(const Slot&, const Slot&) = default;
};
NUVRA_RECORD(Slot, "Slot", field("node", &T::node), field("input", &T::input),
             deny_unknown_fields())

// Where the prompt, negative prompt, images, seeds and size go, and which node gives the output.
struct Slots {
  std::optional<Slot> prompt;
  std::optional<Slot> negative;
  std::vector<Slot> images;
  std::vector<Slot> seeds;
  std::optional<std::string> size;
  std::string output;
  friend bool operator==(const Slots&, const Slots&) = default;
};
NUVRA_RECORD(Slots, "Slots", field("prompt", &T::prompt).defaulted(),
             field("negative", &T::negative).defaulted(),
             field("images", &T::images).defaulted(), field("seeds", &T::seeds).defaulted(),
             field("size", &T::size).defaulted(), field("output", &T::output),
             deny_unknown_fields())

// A model file an imported workflow loads.
struct ModelFile {
  std::string node;
  std::string class_type;
  std::string input;
  std::string file;
  friend bool operator==(const ModelFile&, const ModelFile&) = default;
};
NUVRA_RECORD(ModelFile, "ModelFile", field("node", &T::node), field("classType", &T::class_type),
             field("input", &T::input), field("file", &T::file), deny_unknown_fields())

// An imported ComfyUI workflow: its stored copy ("comfyui-workflows/<digest>.json" in the state
// folder), its slots and what it loads.
struct UserWorkflow {
  std::string slug;
  std::string name;
  std::string digest;
  Slots slots;
  std::vector<std::string> node_types;
  std::vector<ModelFile> model_files;
  friend bool operator==(const UserWorkflow&, const UserWorkflow&) = default;
};
NUVRA_RECORD(UserWorkflow, "UserWorkflow", field("slug", &T::slug), field("name", &T::name),
             field("digest", &T::digest), field("slots", &T::slots),
             field("nodeTypes", &T::node_types), field("modelFiles", &T::model_files),
             deny_unknown_fields())

// A ComfyUI model's execution recipe. Written with "kind" always, the three file members only
// when not empty, the optional ones only when present; an array may stop after any field.
struct ComfyUiModelSpec {
  std::string kind;
  std::string diffusion_model;
  std::string text_encoder;
  std::string vae;
  std::optional<std::string> audio_vae;
  std::optional<std::string> turbo_lora;
  std::optional<UserWorkflow> workflow;  // the imported workflow, for "user_workflow_v1"
  friend bool operator==(const ComfyUiModelSpec&, const ComfyUiModelSpec&) = default;
};
NUVRA_RECORD(ComfyUiModelSpec, "ComfyUiModelSpec", field("kind", &T::kind),
             field("diffusionModel", &T::diffusion_model).defaulted().omit_if_empty(),
             field("textEncoder", &T::text_encoder).defaulted().omit_if_empty(),
             field("vae", &T::vae).defaulted().omit_if_empty(),
             field("audioVae", &T::audio_vae).omit_if_none(),
             field("turboLora", &T::turbo_lora).omit_if_none(),
             field("workflow", &T::workflow).omit_if_none(), deny_unknown_fields(), optional_tail())

// What a media request names of its route; every text trimmed and absent when blank.
struct MediaRouteRequest {
  std::optional<std::string> provider_id, binding_id, execution_target_id, route_id, model_id,
      aspect_ratio, size;
  std::optional<std::uint32_t> duration_seconds;
  bool is_video = false;
  std::optional<bool> generate_audio, watermark, return_last_frame;
};

struct MediaProviderRoute {
  std::string provider_id;
  std::string base_url;
  std::string model;
  std::string endpoint;
  std::string binding_id;
  std::string execution_target_id;
  std::string route_id;
  std::string size;
  std::string poll_method = "GET";
  std::string cancel_method = "DELETE";
  std::optional<std::string> api_key;
  std::optional<std::string> chatgpt_account_id;
  std::optional<ComfyUiModelSpec> comfyui_model_spec;
  std::optional<std::string> api_type;
  std::optional<std::string> poll_endpoint;
  std::optional<std::string> cancel_endpoint;
  std::optional<std::string> aspect_ratio;
  std::optional<std::string> requested_size;
  std::optional<std::uint32_t> duration_seconds;
  bool aspect_ratio_passthrough = false;
  std::optional<bool> generate_audio, watermark, return_last_frame;
};

// Keys "id", "mediaType" and "name"; the older spellings still read.
struct MediaInputAsset {
  std::string kind;
  std::optional<std::string> role, path, url, asset_id, mime_type, label, source_job_id,
      source_artifact_id;
  friend bool operator==(const MediaInputAsset&, const MediaInputAsset&) = default;
};
NUVRA_RECORD(MediaInputAsset, "MediaInputAsset", field("kind", &T::kind), field("role", &T::role),
             field("path", &T::path), field("url", &T::url),
             field("id", &T::asset_id).alias("assetId"),
             field("mediaType", &T::mime_type).alias("mimeType"),
             field("name", &T::label).alias("label"),
             field("sourceJobId", &T::source_job_id),
             field("sourceArtifactId", &T::source_artifact_id))

// The request's `materialSelection`: a set, its revision and the chosen pictures' ids.
using MaterialSelection = domain::image_materials::ImageMaterialSelection;

// One reference of a character selection: what it is for ("style", "composition", "subject")
// and the model input it fills ("reference_image", "first_frame", "last_frame").
struct CharacterUsageEvidence {
  std::string reference_id;
  std::string purpose;
  std::string input_role;
  friend bool operator==(const CharacterUsageEvidence&, const CharacterUsageEvidence&) = default;
};
NUVRA_RECORD(CharacterUsageEvidence, "CharacterUsageEvidence",
             field("referenceId", &T::reference_id), field("purpose", &T::purpose),
             field("inputRole", &T::input_role), deny_unknown_fields())

// The character reference of a media request: a character set pinned at a revision with the
// references the generation used. Stored in a job's metadata, so its form is a stored format;
// "additionalCharacters" is left out when empty.
struct CharacterUsageSelection {
  std::uint32_t schema_version = 1;
  std::string set_id;
  std::uint32_t revision = 0;
  std::string usage;
  std::vector<CharacterUsageEvidence> evidence;
  std::vector<CharacterUsageSelection> additional_characters;
  friend bool operator==(const CharacterUsageSelection&, const CharacterUsageSelection&) = default;
};
NUVRA_RECORD(CharacterUsageSelection, "CharacterUsageSelection",
             field("schemaVersion", &T::schema_version), field("setId", &T::set_id),
             field("revision", &T::revision), field("usage", &T::usage),
             field("evidence", &T::evidence),
             field("additionalCharacters", &T::additional_characters).defaulted().omit_if_empty(),
             deny_unknown_fields())

// The facts of the media offer a character preview was made for, compared again at submission.
struct CharacterPreviewOfferFacts {
  std::string offer_id;
  std::string capability_id;
  std::string profile_id;
  std::string provider_id;
  std::string model_id;
  std::string route_id;
  std::string binding_id;
  std::string execution_target_id;
  bool reference_image = false;
  bool character_reference = false;
  bool first_frame = false;
  bool last_frame = false;
  std::uint64_t max_reference_images = 0;
  std::string pricing_model;
  std::string currency;
  std::optional<double> amount;
  std::optional<std::string> price_version;
  std::optional<std::string> credit_policy_version;
  std::optional<std::string> unit_label;
  std::optional<std::string> label;
  friend bool operator==(const CharacterPreviewOfferFacts&,
                         const CharacterPreviewOfferFacts&) = default;
};
NUVRA_RECORD(CharacterPreviewOfferFacts, "CharacterPreviewOfferFacts",
             field("offerId", &T::offer_id), field("capabilityId", &T::capability_id),
             field("profileId", &T::profile_id), field("providerId", &T::provider_id),
             field("modelId", &T::model_id), field("routeId", &T::route_id),
             field("bindingId", &T::binding_id),
             field("executionTargetId", &T::execution_target_id),
             field("referenceImage", &T::reference_image),
             field("characterReference", &T::character_reference),
             field("firstFrame", &T::first_frame), field("lastFrame", &T::last_frame),
             field("maxReferenceImages", &T::max_reference_images),
             field("pricingModel", &T::pricing_model), field("currency", &T::currency),
             field("amount", &T::amount), field("priceVersion", &T::price_version),
             field("creditPolicyVersion", &T::credit_policy_version),
             field("unitLabel", &T::unit_label), field("label", &T::label),
             deny_unknown_fields())

struct CharacterSubmissionPreviewProof {
  std::string preview_digest;
  std::string semantic_input_digest;
  std::string capability_digest;
  CharacterPreviewOfferFacts offer;
  friend bool operator==(const CharacterSubmissionPreviewProof&,
                         const CharacterSubmissionPreviewProof&) = default;
};
NUVRA_RECORD(CharacterSubmissionPreviewProof, "CharacterSubmissionPreviewProof",
             field("previewDigest", &T::preview_digest),
             field("semanticInputDigest", &T::semantic_input_digest),
             field("capabilityDigest", &T::capability_digest), field("offer", &T::offer),
             deny_unknown_fields())

// A reference image the material compiler chose, with where it came from.
struct CompiledReferenceImage {
  std::string path;
  std::optional<std::string> label, source_job_id, source_artifact_id;
};
NUVRA_RECORD(CompiledReferenceImage, "CompiledReferenceImage", field("path", &T::path),
             field("label", &T::label), field("sourceJobId", &T::source_job_id),
             field("sourceArtifactId", &T::source_artifact_id))
// The compiled material record a request carries to its job: the prompt the provider gets, the
// set's pictures, the prompt as the user wrote it and the snapshot of the set that was used.
struct CompiledMaterial {
  std::string prompt;
  std::vector<CompiledReferenceImage> reference_images;
  std::string original_prompt;
  boost::json::value material_snapshot;
};
NUVRA_RECORD(CompiledMaterial, "CompiledMaterial", field("prompt", &T::prompt),
             field("referenceImages", &T::reference_images),
             field("originalPrompt", &T::original_prompt).defaulted(),
             field("materialSnapshot", &T::material_snapshot).defaulted())

struct GenerateMediaArtifactInput {
  std::optional<domain::workflow::BoardContextSnapshotRef> board_context_ref;
  std::string capability_id;
  std::string prompt;
  std::optional<std::string> run_id, role_id, project_id, cwd, provider_id, binding_id,
      execution_target_id, route_id, model_id, aspect_ratio, size;
  std::optional<std::uint32_t> duration_seconds;
  std::optional<std::string> mode;
  std::optional<std::vector<std::string>> reference_image_paths;
  std::optional<MaterialSelection> material_selection;
  std::optional<CharacterUsageSelection> character_usage;
  std::optional<CharacterSubmissionPreviewProof> character_preview;
  std::optional<domain::design_boards::MediaPrevisSourceRef> previs_source_ref;
  std::optional<std::vector<MediaInputAsset>> media_assets;
  std::optional<std::string> negative_prompt, style_preset;
  std::optional<domain::workflow::MediaBrandPalette> brand_palette;
  std::optional<std::string> quality;
  std::optional<std::uint64_t> seed;
  std::optional<bool> generate_audio, watermark, return_last_frame;
  std::optional<std::string> output_directory, output_file_name;
  // Beside the declared keys: the compiled material record.
  std::optional<CompiledMaterial> compiled_material;
  // The board production source the job carries: resolved from `previsSourceRef` at submission,
  // or taken from the job it was rebuilt from. An object with "recording" is a board recording.
  std::optional<boost::json::value> previs_production_source;
};
NUVRA_RECORD(
    GenerateMediaArtifactInput, "GenerateMediaArtifactInput",
    field("boardContextRef", &T::board_context_ref), field("capabilityId", &T::capability_id),
    field("prompt", &T::prompt), field("runId", &T::run_id),
    field("roleId", &T::role_id), field("projectId", &T::project_id), field("cwd", &T::cwd),
    field("providerId", &T::provider_id), field("bindingId", &T::binding_id),
    field("executionTargetId", &T::execution_target_id), field("routeId", &T::route_id),
    field("modelId", &T::model_id), field("aspectRatio", &T::aspect_ratio), field("size", &T::size),
    field("durationSeconds", &T::duration_seconds), field("mode", &T::mode),
    field("referenceImagePaths", &T::reference_image_paths),
    field("materialSelection", &T::material_selection),
    field("characterUsage", &T::character_usage), field("characterPreview", &T::character_preview),
    field("previsSourceRef", &T::previs_source_ref), field("mediaAssets", &T::media_assets),
    field("negativePrompt", &T::negative_prompt), field("stylePreset", &T::style_preset),
    field("brandPalette", &T::brand_palette), field("quality", &T::quality),
    field("seed", &T::seed), field("generateAudio", &T::generate_audio),
    field("watermark", &T::watermark), field("returnLastFrame", &T::return_last_frame),
    field("outputDirectory", &T::output_directory), field("outputFileName", &T::output_file_name),
    field("compiledMaterial", &T::compiled_material).skip(),
    field("previsProductionSource", &T::previs_production_source).skip())

}  // namespace nuvra::commands::config
