// The character preview of a media generation: the pinned character revisions re-read, the
// local pictures digested and checked the way a submission checks them, and the character input
// resolved against the chosen offer; its proof is what the later submission carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/capability_runtime/character_inputs.h"
#include "commands/config/media_records.h"
#include "domain/image_materials/material_set_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::capability_runtime {

inline constexpr std::size_t kMaxCharactersPerGeneration = 4;
inline constexpr std::uint64_t kCharacterEvidenceByteLimit = 20971520;

using config::CharacterPreviewOfferFacts;

struct CharacterExistingImageSource {
  std::string key;
  std::string input_role;
  std::string path;
  friend bool operator==(const CharacterExistingImageSource&,
                         const CharacterExistingImageSource&) = default;
};
NUVRA_RECORD(CharacterExistingImageSource, "CharacterExistingImageSource", field("key", &T::key),
             field("inputRole", &T::input_role), field("path", &T::path), deny_unknown_fields())

struct PreviewCharacterMediaInput {
  std::string project_id;
  std::string capability_id;
  std::string prompt;
  std::optional<std::string> mode;
  config::CharacterUsageSelection character_usage;
  std::vector<CharacterExistingImageSource> existing_images;
  std::optional<config::MaterialSelection> material_selection;
  CharacterPreviewOfferFacts offer;
  friend bool operator==(const PreviewCharacterMediaInput&,
                         const PreviewCharacterMediaInput&) = default;
};
NUVRA_RECORD(PreviewCharacterMediaInput, "PreviewCharacterMediaInput",
             field("projectId", &T::project_id), field("capabilityId", &T::capability_id),
             field("prompt", &T::prompt), field("mode", &T::mode),
             field("characterUsage", &T::character_usage),
             field("existingImages", &T::existing_images).defaulted(),
             field("materialSelection", &T::material_selection), field("offer", &T::offer),
             deny_unknown_fields())

// One local picture of a submission: its reference id, its role and the SHA-256 of its bytes.
struct CharacterSubmissionImage {
  std::string reference_id;
  std::string role;
  std::string digest;
  friend bool operator==(const CharacterSubmissionImage&,
                         const CharacterSubmissionImage&) = default;
};
struct CharacterImageDigest {
  std::string key;
  std::string input_role;
  std::string digest;
};

// "Character evidence is unavailable" or "... exceeds the image size limit" (20 MiB).
Result<std::string> hash_character_image_file(const std::string& path);
Result<std::vector<CharacterSubmissionImage>> collect_character_submission_images(
    const config::GenerateMediaArtifactInput& input);
// The pinned revisions, the usage selection's first, then its additional characters'.
Result<std::vector<domain::image_materials::ImageMaterialSet>> resolve_preview_characters(
    std::string_view project_id, const config::CharacterUsageSelection& usage);

// The final check of the preview: the character input plan of the pinned characters for the
// offer (tests may put another here).
class CharacterMediaInputValidation {
 public:
  virtual ~CharacterMediaInputValidation() = default;
  virtual Result<boost::json::value> validate_character_media_inputs(
      const PreviewCharacterMediaInput& input,
      const std::vector<domain::image_materials::ImageMaterialSet>& characters,
      const std::vector<CharacterImageDigest>& existing,
      const std::optional<std::vector<CharacterSubmissionImage>>& submission) const;
};
const CharacterMediaInputValidation& character_media_input_validation();
void install_character_media_input_validation(const CharacterMediaInputValidation* validation);

Result<boost::json::value> preview_character_media_input(const PreviewCharacterMediaInput& input);

// The submission's pinning of a character request: the pinned revisions re-read, the request's
// own pictures digested again and the plan rebuilt for the offer the proof names, whose three
// digests must be the proof's; then the character's pictures join the request (its media
// assets, and for images its reference paths) and the prompt becomes the plan's compiled one.
// Returns the plan. Pinning a request that already carries the character's pictures, as a
// retried job's stored request does, changes nothing and sees the same digests.
Result<CharacterMediaInputPlan> pin_character_submission(
    config::GenerateMediaArtifactInput& request, const config::CharacterUsageSelection& usage,
    const config::CharacterSubmissionPreviewProof& preview);
// The route the submission selected must be the one the preview's offer pinned.
Status check_character_route_unchanged(const config::MediaProviderRoute& route,
                                       const config::CharacterSubmissionPreviewProof& preview);

}  // namespace nuvra::commands::capability_runtime
