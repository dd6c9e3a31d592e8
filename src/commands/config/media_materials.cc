// Material selection and character pinning of media requests.
#include "commands/config/media_materials.h"

#include <algorithm>

#include <boost/json.hpp>

namespace nuvra::commands::config {

namespace bj = boost::json;
namespace im = domain::image_materials;

namespace {

// Folds a chosen material set into a media request and checks character requests against their
// preview. For a selection, the set is resolved through the services, its pictures are joined with
// those already in the request, and the compile step yields the final prompt, the reference images
// and a snapshot. These are written back only once compiling has succeeded. Video requests carry
// pictures as media assets, other requests as a list of paths. The lookup here answers null for an
// unknown id, and its pointer lasts only as long as the entries are left unchanged.
const MaterialEntry* entry_for(const std::vector<MaterialEntry>& entries, std::string_view id) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const MaterialEntry& e) { return e.item_id == id; });
  return it == entries.end() ? nullptr : &*it;
}

// An absent list counts as holding nothing, and an asset without a path matches no path.
bool has_asset_path(const std::optional<std::vector<MediaInputAsset>>& assets,
                    std::string_view path) {
  if (!assets) return false;
  return std::any_of(assets->begin(), assets->end(),
                     [&](const MediaInputAsset& a) { return a.path == path; });
}

// Keeps the order of first appearance: adding "a" to ["a", "b"] changes nothing, and adding "c"
// puts it last.
void add_unique(std::vector<std::string>& list, const std::string& path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

}  // namespace

// Default version, backed by the image material store. Every kind but a brand kit is marked as
// wanting image references, which later decides how a video request is compiled.
Result<ResolvedMaterialSet> MediaMaterialServices::resolve_material_selection(
    std::string_view project_id, const MaterialSelection& selection) const {
  NUVRA_TRY_LET(im::ImageMaterialSet loaded,
                im::resolve_project_material_selection(project_id, selection));
  ResolvedMaterialSet set{
      loaded.id, loaded.revision, loaded.kind != im::ImageMaterialKind::kBrand, {}, {}};
  for (const im::ImageMaterialReference& image : loaded.images) {
    set.entries.push_back(
        {image.id, image.path, image.purpose, image.source_job_id, image.source_artifact_id});
  }
  // The set is moved in last because the entries above are copied out of it; the compile step
  // needs it whole.
  set.loaded = std::move(loaded);
  return set;
}
Result<CompiledMaterial> MediaMaterialServices::compile_material_references(
    const ResolvedMaterialSet& set, const MaterialSelection& selection, std::string_view prompt,
    std::string_view capability_id, std::string_view mode,
    const std::vector<std::string>& selected_paths,
    const std::vector<std::string>& candidate_paths) const {
  // An empty mode means that none was given, and the store is passed no value instead of an empty
  // string.
  std::optional<std::string_view> request_mode;
  if (!mode.empty()) request_mode = mode;
  // Only a video request names the set's own pictures apart from the others it sends.
  std::optional<std::vector<std::string>> expected;
  // An empty list is likewise passed on as no expectation, not as an expectation of zero pictures.
  if (!selected_paths.empty()) expected = selected_paths;
  NUVRA_TRY_LET(im::ResolvedMaterialSelection resolved,
                im::resolve_material_selection(set.loaded, selection, prompt, capability_id,
                                               request_mode, expected, candidate_paths));
  CompiledMaterial compiled;
  // Only the two prompts are moved out of the result; its snapshot is still read twice below, for
  // the images and for the JSON record.
  compiled.prompt = std::move(resolved.effective_prompt);
  compiled.original_prompt = std::move(resolved.original_prompt);
  for (const im::ImageMaterialReference& image : resolved.snapshot.images) {
    compiled.reference_images.push_back(
        {image.path, image.purpose, image.source_job_id, image.source_artifact_id});
  }
  compiled.material_snapshot = to_json_value(resolved.snapshot);
  return compiled;
}
Status apply_media_material_selection(GenerateMediaArtifactInput& request,
                                      const MediaMaterialServices& services) {
  const bool video = request.capability_id == "video.generate";
  // These checks come before the test for a selection, so they also cover video requests that use
  // no material set.
  if (video && request.media_assets) {
    for (const MediaInputAsset& asset : *request.media_assets) {
      if (asset.kind != "image") continue;
      // A job reference takes precedence when an asset names both a job and an artifact. An
      // artifact alone is refused, and an image that names neither passes this loop.
      if (asset.source_job_id) {
        NUVRA_TRY_LET(std::optional<bj::value> job, services.get_media_job(*asset.source_job_id));
        if (!job) return fail("Source image task is missing");
        NUVRA_TRY(services.check_source_image_task(request.project_id.value_or(""), asset, *job));
      } else if (asset.source_artifact_id) {
        return fail("Source image artifact requires its task reference");
      }
    }
  }
  if (!request.material_selection) return services.check_media_request_images(request);
  if (!request.project_id) return fail("Material references require a project");
  const MaterialSelection& selection = *request.material_selection;
  NUVRA_TRY_LET(ResolvedMaterialSet set,
                services.resolve_material_selection(*request.project_id, selection));

  if (video) {
    std::string capability = "video.generate";
    std::vector<std::string> selected;
    // A brand kit used without pictures is compiled as "video.generate". All other selections are
    // compiled as "image.generate", so a product set with one chosen picture takes that path with
    // a single selected path.
    if (!selection.reference_ids.empty() || set.wants_image_references) {
      capability = "image.generate";
      for (const std::string& id : selection.reference_ids) {
        // An id that is not in the set is skipped here without an error; the compile step still
        // receives the full selection.
        if (const MaterialEntry* e = entry_for(set.entries, id)) selected.push_back(e->path);
      }
    }
    // Candidates are the request's own image paths followed by the set's. With "a.png" already
    // attached and "a.png" and "b.png" selected, the result is "a.png", "b.png".
    std::vector<std::string> collected;
    if (request.media_assets) {
      for (const MediaInputAsset& a : *request.media_assets) {
        if (a.kind == "image" && a.path) collected.push_back(*a.path);
      }
    }
    for (const std::string& path : selected) add_unique(collected, path);
    NUVRA_TRY_LET(CompiledMaterial compiled,
                  services.compile_material_references(set, selection, request.prompt, capability,
                                                       "reference", selected, collected));
    // Needed before anything can be appended. A request that had no asset list leaves with one,
    // even if no picture is added.
    if (!request.media_assets) request.media_assets.emplace();
    for (const CompiledReferenceImage& image : compiled.reference_images) {
      // A picture the request already carries is not sent twice, and its existing asset keeps its
      // own role and label.
      if (has_asset_path(request.media_assets, image.path)) continue;
      request.media_assets->push_back(
          MediaInputAsset{.kind = "image",
                          .role = "reference_image",
                          .path = image.path,
                          .label = image.label,
                          .source_job_id = image.source_job_id,
                          .source_artifact_id = image.source_artifact_id});
    }
    // The prompt is copied before compiled is moved away; in the other order it would be read from
    // a moved-from object.
    request.prompt = compiled.prompt;
    request.compiled_material = std::move(compiled);
    return ok();
  }

  // Works on a copy, so the request keeps its old list if compiling fails.
  std::vector<std::string> references =
      request.reference_image_paths.value_or(std::vector<std::string>{});
  for (const std::string& id : selection.reference_ids) {
    if (const MaterialEntry* e = entry_for(set.entries, id)) add_unique(references, e->path);
  }
  // The reference list mixes the user's own pictures with the set's, so no list of the set's
  // paths alone is held against the selection.
  NUVRA_TRY_LET(
      CompiledMaterial compiled,
      services.compile_material_references(set, selection, request.prompt, request.capability_id,
                                           request.mode.value_or(""), {}, references));
  request.reference_image_paths = std::move(references);
  request.prompt = compiled.prompt;
  request.compiled_material = std::move(compiled);
  // Runs last so that the check sees the set's pictures along with the user's own.
  return services.check_media_request_images(request);
}

// There are three outcomes: false when the selection is absent or names another set or revision,
// true when it repeats the usage exactly, and an error when set and revision agree but the ids
// differ. Order counts, so a selection of b, a conflicts with evidence a, b.
Result<bool> check_legacy_material_selection(const std::optional<MaterialSelection>& selection,
                                             const CharacterUsageSelection& usage) {
  if (!selection || selection->set_id != usage.set_id || selection->revision != usage.revision) {
    return false;
  }
  std::vector<std::string> evidence;
  for (const CharacterUsageEvidence& e : usage.evidence) evidence.push_back(e.reference_id);
  if (selection->reference_ids == evidence) return true;
  return fail("Legacy materialSelection conflicts with the pinned characterUsage evidence");
}

// The routes must be equal in every field, including the order of binding_ids, so the same
// bindings listed in another order also call for a new preview.
Status check_character_route_pinned(const CharacterModelRoute& preview_route,
                                    const CharacterModelRoute& current_route) {
  if (preview_route == current_route) return ok();
  return fail("Character model route changed after preview; preview it again before submitting");
}

}  // namespace nuvra::commands::config
