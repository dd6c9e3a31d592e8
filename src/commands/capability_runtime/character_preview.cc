// The character preview.
#include "commands/capability_runtime/character_preview.h"

#include "commands/capability_runtime/character_inputs.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include <boost/json.hpp>

#include "commands/capability_runtime/media_source_checks.h"
#include "commands/config/media_materials.h"
#include "domain/image_materials/material_selection.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace im = domain::image_materials;

namespace {

// Holds the one override slot as a function-local static, so it exists from its first use on,
// whatever the static initialisation order, and starts as null. The reference lets the getter load
// and the installer store through the same atomic. Null means that no override is in place.
std::atomic<const CharacterMediaInputValidation*>& installed_validation() {
  static std::atomic<const CharacterMediaInputValidation*> slot{nullptr};
  return slot;
}

// Lists the usage itself first and then its additional characters, one level deep. The pointers
// lead into the argument, so it must outlive the result and its vector must not change meanwhile.
// Both callers rely on this order: entry i here belongs to characters[i] from
// resolve_preview_characters.
std::vector<const config::CharacterUsageSelection*> selections_of(
    const config::CharacterUsageSelection& usage) {
  std::vector<const config::CharacterUsageSelection*> all{&usage};
  for (const config::CharacterUsageSelection& more : usage.additional_characters) {
    all.push_back(&more);
  }
  return all;
}

}  // namespace

// Digests the whole file in memory, so the size is asked for first and an oversized file is
// refused before it is read. A file of exactly 20971520 bytes passes and one of 20971521 is
// refused.
Result<std::string> hash_character_image_file(const std::string& path) {
  // The error_code overload reports a missing or unreadable path here instead of throwing, and it
  // becomes an ordinary failure.
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return fail("Character evidence is unavailable");
  if (size > kCharacterEvidenceByteLimit) {
    return fail("Character evidence exceeds the image size limit");
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail("Character evidence is unavailable");
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return fail("Character evidence is unavailable");
  // The limit is tested again on the bytes really read, because the file can grow between the size
  // query and the read.
  if (bytes.size() > kCharacterEvidenceByteLimit) {
    return fail("Character evidence exceeds the image size limit");
  }
  return sha256_hex_of_bytes(bytes);
}

// Walks the media assets first and the plain reference paths second, keeping one entry per path.
// The first mention decides id and role: an asset for a.png from job-1 followed by the reference
// path a.png gives one image named job-1. The first failure ends the whole collection.
Result<std::vector<CharacterSubmissionImage>> collect_character_submission_images(
    const config::GenerateMediaArtifactInput& input) {
  std::vector<CharacterSubmissionImage> images;
  std::vector<std::string> seen;
  // Both tests and records a path, so it must be called just once per candidate. Paths are
  // compared as plain strings, which means two spellings of one file count as two pictures.
  const auto fresh = [&](const std::string& path) {
    if (std::find(seen.begin(), seen.end(), path) != seen.end()) return false;
    seen.push_back(path);
    return true;
  };
  if (input.media_assets) {
    for (const config::MediaInputAsset& asset : *input.media_assets) {
      // Other kinds are passed over before the source checks, so a video with a URL does not
      // refuse the submission.
      if (asset.kind != "image") continue;
      // A remote source is refused even when a local path is given too, since the digest must come
      // from bytes read here.
      if (asset.url || asset.asset_id) {
        return fail("Character submission must revalidate local image bytes");
      }
      if (!asset.path || is_blank(*asset.path)) {
        return fail("Character submission image is missing its local path");
      }
      // Repeats are dropped before hashing, so no file is read twice, but after the source checks,
      // so a repeated asset with a URL is still refused.
      if (!fresh(*asset.path)) continue;
      NUVRA_TRY_LET(std::string digest, hash_character_image_file(*asset.path));
      // The id falls back from artifact to job to path. With job-2 and art-2 both set it is art-2;
      // with neither set it is the path itself.
      images.push_back(
          {asset.source_artifact_id.value_or(asset.source_job_id.value_or(*asset.path)),
           asset.role.value_or("reference_image"), std::move(digest)});
    }
  }
  if (input.reference_image_paths) {
    for (const std::string& path : *input.reference_image_paths) {
      if (!fresh(path)) continue;
      NUVRA_TRY_LET(std::string digest, hash_character_image_file(path));
      images.push_back({path, "reference_image", std::move(digest)});
    }
  }
  return images;
}

// Loads one set per selection and keeps the order of selections_of, which pair_pinned_evidence
// later uses to match by index. It is all or nothing: one selection that cannot be resolved fails
// the call.
Result<std::vector<im::ImageMaterialSet>> resolve_preview_characters(
    std::string_view project_id, const config::CharacterUsageSelection& usage) {
  const auto selections = selections_of(usage);
  // The main character counts too, so three additional ones reach the limit of 4 and a fourth is
  // refused. This comes before any set is looked up.
  if (selections.size() > kMaxCharactersPerGeneration) {
    return fail("Too many characters for one generation");
  }
  std::vector<im::ImageMaterialSet> characters;
  for (const config::CharacterUsageSelection* s : selections) {
    im::ImageMaterialSelection selection{.set_id = s->set_id, .revision = s->revision};
    for (const config::CharacterUsageEvidence& e : s->evidence) {
      selection.reference_ids.push_back(e.reference_id);
    }
    NUVRA_TRY_LET(im::ImageMaterialSet set,
                  im::resolve_project_material_selection(project_id, selection));
    characters.push_back(std::move(set));
  }
  return characters;
}

// Brings two differently named image lists into the one input shape the planner takes, then
// returns the plan as JSON. The preview and pin_character_submission reach the same planner, which
// is what makes their digests comparable.
Result<bj::value> CharacterMediaInputValidation::validate_character_media_inputs(
    const PreviewCharacterMediaInput& input, const std::vector<im::ImageMaterialSet>& characters,
    const std::vector<CharacterImageDigest>& existing,
    const std::optional<std::vector<CharacterSubmissionImage>>& submission) const {
  // The request's own pictures: those the submission collected when a material selection adds
  // to them, else the existing images as given.
  std::vector<CharacterExistingInput> inputs;
  // The test is on presence and not on size: a submission that is set but empty yields no inputs
  // and does not fall back to the existing images.
  if (submission) {
    for (const CharacterSubmissionImage& image : *submission)
      inputs.push_back({image.reference_id, image.role, image.digest});
  } else {
    for (const CharacterImageDigest& image : existing)
      inputs.push_back({image.key, image.input_role, image.digest});
  }
  // The namespace qualification is needed, because inside this class the plain name would find the
  // member function and hide the free one.
  NUVRA_TRY_LET(CharacterMediaInputPlan plan,
                capability_runtime::validate_character_media_inputs(
                    characters, input.character_usage, input.capability_id, input.prompt,
                    input.mode, inputs, 0, input.offer));
  return to_json_value(plan);
}
// Reads the slot anew at each call, so an installed override takes effect at once. The default
// object is static, and the returned reference is not the caller's to delete.
const CharacterMediaInputValidation& character_media_input_validation() {
  static const CharacterMediaInputValidation kStandIn;
  const CharacterMediaInputValidation* installed = installed_validation().load();
  return installed ? *installed : kStandIn;
}
// Stores the bare pointer and takes no ownership: the object must stay alive until another one, or
// null for the default, is installed.
void install_character_media_input_validation(const CharacterMediaInputValidation* validation) {
  installed_validation().store(validation);
}

// Runs from the cheapest check to the final one: project, characters, picture digests, legacy
// selection, then validation. The first failure is returned, so an unreadable picture is reported
// before a conflicting selection.
Result<bj::value> preview_character_media_input(const PreviewCharacterMediaInput& input) {
  const std::string project(trim(input.project_id));
  if (project.empty()) return fail("Character preview requires a project");
  NUVRA_TRY_LET(std::vector<im::ImageMaterialSet> characters,
                resolve_preview_characters(project, input.character_usage));
  std::vector<CharacterImageDigest> existing;
  // Pictures are not merged here: the same path under two keys gives two digests, one for each
  // key.
  for (const CharacterExistingImageSource& image : input.existing_images) {
    NUVRA_TRY_LET(std::string digest, hash_character_image_file(image.path));
    existing.push_back({image.key, image.input_role, std::move(digest)});
  }
  std::optional<std::vector<CharacterSubmissionImage>> submission;
  NUVRA_TRY_LET(bool repeats_usage, config::check_legacy_material_selection(
                                        input.material_selection, input.character_usage));
  // A selection that only repeats the usage brings no further pictures, so submission stays unset
  // and the existing images are validated.
  if (input.material_selection && !repeats_usage) {
    config::GenerateMediaArtifactInput request;
    request.capability_id = input.capability_id;
    request.prompt = input.prompt;
    request.project_id = input.project_id;
    request.mode = input.mode;
    request.material_selection = input.material_selection;
    // Both optionals must be engaged before the loop dereferences them.
    request.reference_image_paths.emplace();
    request.media_assets.emplace();
    // Each picture enters both lists, yet is collected once. The asset list is read first, so the
    // picture keeps its own input_role, where the plain path would give reference_image.
    for (const CharacterExistingImageSource& image : input.existing_images) {
      request.reference_image_paths->push_back(image.path);
      request.media_assets->push_back(
          config::MediaInputAsset{.kind = "image", .role = image.input_role, .path = image.path});
    }
    // The selection has to be applied before the pictures are collected, or the digests would
    // leave out what it adds.
    NUVRA_TRY(config::apply_media_material_selection(request, media_source_check_services()));
    NUVRA_TRY_ASSIGN(submission, collect_character_submission_images(request));
  }
  return character_media_input_validation().validate_character_media_inputs(input, characters,
                                                                            existing, submission);
}

namespace {

// One piece of evidence with the picture of the pinned revision it names.
struct PinnedEvidence {
  // Both pointers are borrowed, this one from the usage and the next from the resolved characters,
  // so those must outlive the pair.
  const config::CharacterUsageEvidence* evidence;
  const im::ImageMaterialReference* entry;
};

// The evidence with its pictures, in the evidence order; evidence that names no picture of its
// revision is left out and reported.
struct PinnedPictures {
  std::vector<PinnedEvidence> pairs;
  // A flag and not an error, so that the caller can compare the digests first and refuse
  // afterwards.
  bool all_present = true;
};
// Looks for each reference id only in the set of the character that names it, so an id belonging
// to another character does not count.
PinnedPictures pair_pinned_evidence(const config::CharacterUsageSelection& usage,
                                    const std::vector<im::ImageMaterialSet>& characters) {
  const auto selections = selections_of(usage);
  PinnedPictures out;
  for (std::size_t i = 0; i < selections.size(); ++i) {
    for (const config::CharacterUsageEvidence& e : selections[i]->evidence) {
      const im::ImageMaterialReference* entry = nullptr;
      // A selection without a resolved set leaves its evidence unmatched instead of reading past
      // the end.
      if (i < characters.size()) {
        for (const im::ImageMaterialReference& r : characters[i].images) {
          if (r.id == e.reference_id) {
            entry = &r;
            break;
          }
        }
      }
      if (entry) {
        out.pairs.push_back({&e, entry});
      } else {
        out.all_present = false;
      }
    }
  }
  return out;
}

// The request without the pictures that pinning itself adds: a picture the request carries in
// the very place and role its pinning gives a piece of evidence is that evidence, not one of the
// request's own inputs, so a stored request pinned once is digested as its preview was.
config::GenerateMediaArtifactInput request_without_pinned_pictures(
    const config::GenerateMediaArtifactInput& request, const std::vector<PinnedEvidence>& pairs) {
  // Works on a copy, since the caller's request still needs these pictures.
  config::GenerateMediaArtifactInput own = request;
  // Path and role must both agree. For evidence front.png as reference_image, an asset front.png
  // with that role is removed, while front.png as first_frame stays as the request's own.
  const auto pinned = [&](const std::string& path, std::string_view role) {
    return std::any_of(pairs.begin(), pairs.end(), [&](const PinnedEvidence& p) {
      return p.entry->path == path && p.evidence->input_role == role;
    });
  };
  if (own.media_assets) {
    std::erase_if(*own.media_assets, [&](const config::MediaInputAsset& a) {
      return a.kind == "image" && a.path && a.role && pinned(*a.path, *a.role);
    });
  }
  // Pinning adds reference paths to image.generate requests alone, so the paths of other
  // capabilities are left as they are.
  if (own.capability_id == "image.generate" && own.reference_image_paths) {
    std::erase_if(*own.reference_image_paths,
                  [&](const std::string& path) { return pinned(path, "reference_image"); });
  }
  return own;
}

}  // namespace

// Apart from dropping a repeated material_selection, the request is left unchanged until the
// checks have passed, so a refusal does not leave it half pinned.
Result<CharacterMediaInputPlan> pin_character_submission(
    config::GenerateMediaArtifactInput& request, const config::CharacterUsageSelection& usage,
    const config::CharacterSubmissionPreviewProof& preview) {
  if (!request.project_id) return fail("Character references require a project");
  NUVRA_TRY_LET(bool repeats_usage,
                config::check_legacy_material_selection(request.material_selection, usage));
  if (repeats_usage) request.material_selection.reset();
  NUVRA_TRY_LET(std::vector<im::ImageMaterialSet> characters,
                resolve_preview_characters(*request.project_id, usage));
  // Holds pointers into usage and characters, so neither may be changed before the last loop has
  // run.
  const PinnedPictures pinned = pair_pinned_evidence(usage, characters);
  NUVRA_TRY_LET(
      std::vector<CharacterSubmissionImage> images,
      collect_character_submission_images(request_without_pinned_pictures(request, pinned.pairs)));
  std::vector<CharacterExistingInput> inputs;
  for (CharacterSubmissionImage& image : images) {
    inputs.push_back(
        {std::move(image.reference_id), std::move(image.role), std::move(image.digest)});
  }
  // The preview saw the prompt as typed, before a material set was folded into it.
  const std::string& prompt =
      request.compiled_material ? request.compiled_material->original_prompt : request.prompt;
  // The offer comes from the proof, so the plan is rebuilt under the facts the preview used.
  // Whether the chosen route still fits that offer is checked by check_character_route_unchanged.
  NUVRA_TRY_LET(CharacterMediaInputPlan plan, capability_runtime::validate_character_media_inputs(
                                                  characters, usage, request.capability_id, prompt,
                                                  request.mode, inputs, 0, preview.offer));
  if (plan.preview_digest != preview.preview_digest ||
      plan.semantic_input_digest != preview.semantic_input_digest ||
      plan.capability_digest != preview.capability_digest) {
    return fail("Character input changed after preview; preview it again before submitting");
  }

  // Stands before the first change to the pictures, so a request never leaves with just some of
  // its evidence.
  if (!pinned.all_present) return fail("Character evidence is not present in the pinned revision");
  // The character's pictures go out with the request, each once, in the evidence order.
  const bool image = request.capability_id == "image.generate";
  for (const PinnedEvidence& p : pinned.pairs) {
    const std::string& path = p.entry->path;
    if (!request.media_assets) request.media_assets.emplace();
    // Only the path is compared. A picture named by two pieces of evidence therefore goes out
    // once, with the role of the first.
    const bool carried =
        std::any_of(request.media_assets->begin(), request.media_assets->end(),
                    [&](const config::MediaInputAsset& a) { return a.path == path; });
    if (!carried) {
      request.media_assets->push_back(
          config::MediaInputAsset{.kind = "image",
                                  .role = p.evidence->input_role,
                                  .path = path,
                                  .label = p.entry->purpose,
                                  .source_job_id = p.entry->source_job_id,
                                  .source_artifact_id = p.entry->source_artifact_id});
    }
    // Tested apart from the asset list, because a path can already be in one list and not in the
    // other.
    if (image) {
      if (!request.reference_image_paths) request.reference_image_paths.emplace();
      std::vector<std::string>& references = *request.reference_image_paths;
      if (std::find(references.begin(), references.end(), path) == references.end()) {
        references.push_back(path);
      }
    }
  }
  // The plan was compiled from the typed prompt. Pinning again therefore has to start from that
  // prompt, or the compiled text would be taken as new input.
  request.prompt = plan.compiled_prompt;
  return plan;
}

// Compares provider, model, route, execution target and binding; both lists must name them in this
// same order. Other facts of the offer, such as its price model, play no part.
Status check_character_route_unchanged(const config::MediaProviderRoute& route,
                                       const config::CharacterSubmissionPreviewProof& preview) {
  const CharacterPreviewOfferFacts& o = preview.offer;
  return config::check_character_route_pinned(
      {o.provider_id, o.model_id, o.route_id, o.execution_target_id, {o.binding_id}},
      {route.provider_id,
       route.model,
       route.route_id,
       route.execution_target_id,
       {route.binding_id}});
}

}  // namespace nuvra::commands::capability_runtime
