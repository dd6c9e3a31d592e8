// The character inputs of a media request: pinned characters checked against their revisions
// and the chosen offer, turned into a deterministic plan (compiled prompt with the quoted
// identity block, ordered inputs, pricing facts) whose three digests bind a preview to the later
// submission; and the semantic tag of a reference cut from a character sheet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/capability_runtime/media_generation_request.h"
#include "commands/config/media_records.h"
#include "domain/image_materials/material_selection.h"
#include "domain/image_materials/material_set_records.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::capability_runtime {

inline constexpr std::size_t kMaxCharacterEvidence = 12;

// An image the request carries besides the character evidence, in the request's order.
struct CharacterExistingInput {
  std::string key;
  std::string input_role;
  std::string content_sha256;
};

struct CharacterMediaInputPlan {
  std::uint32_t schema_version = 1;
  std::string capability_id;
  std::string compiled_prompt;
  config::CharacterUsageSelection character_usage;
  domain::image_materials::ImageMaterialSelection resolved_material_selection;
  std::string semantic_input_digest;
  std::string capability_digest;
  std::string preview_digest;
  boost::json::value native_payload_summary;
  std::string pricing_status;
  boost::json::value pricing;
};
NUVRA_RECORD(CharacterMediaInputPlan, "CharacterMediaInputPlan",
             field("schemaVersion", &T::schema_version), field("capabilityId", &T::capability_id),
             field("compiledPrompt", &T::compiled_prompt),
             field("characterUsage", &T::character_usage),
             field("resolvedMaterialSelection", &T::resolved_material_selection),
             field("semanticInputDigest", &T::semantic_input_digest),
             field("capabilityDigest", &T::capability_digest),
             field("previewDigest", &T::preview_digest),
             field("nativePayloadSummary", &T::native_payload_summary),
             field("pricingStatus", &T::pricing_status), field("pricing", &T::pricing))

// `revisions` are the pinned sets of [primary, additional...] in that order, their pictures'
// paths the files' full paths. The first failed check is the error; nothing is written.
Result<CharacterMediaInputPlan> validate_character_media_inputs(
    const std::vector<domain::image_materials::ImageMaterialSet>& revisions,
    const config::CharacterUsageSelection& primary, std::string_view capability_id,
    std::string_view prompt, const std::optional<std::string>& mode,
    const std::vector<CharacterExistingInput>& existing, std::uint64_t brand_reference_count,
    const config::CharacterPreviewOfferFacts& offer);

// "front" .. "back" for the five turnaround cells, "neutral" .. "determination" for the nine
// expression cells, read from the "Auto-cropped <role> cell <n> from [...] [tag:<tag>]" label;
// nothing for any other reference or a tag that does not fit its cell.
std::optional<std::string> character_sheet_cell_semantic_tag(const std::optional<std::string>& role,
                                                             std::string_view label);

// What a job was submitted with besides its generation input; a retry submits it again. Read
// back, the preview proof and the usage are always both there.
using StoredCharacterInputs = MediaRequestContext;

// The character inputs stored under the job's "mediaRequest": none when it names neither a
// usage nor a preview (a workflow context alone is not returned); one without the other is
// refused. A null member counts as absent.
Result<std::optional<StoredCharacterInputs>> read_stored_character_inputs(
    const domain::workflow_capabilities::MediaJobRecord& job);

}  // namespace nuvra::commands::capability_runtime
