/*
 * Turns a request's choice of set, revision and pictures into the prompt to send and a snapshot of
 * what was used. `resolve_project_material_selection` loads the named revision of an unarchived
 * project, and `resolve_material_selection` takes such a set by value, checks it and moves its
 * parts into the result. The checks run in a fixed order: capability and mode, set and revision,
 * number of pictures, each picture, expected paths, brand kit. The first failure returns, so this
 * order decides which message a request with several faults gets.
 */
#include "domain/image_materials/material_selection.h"

#include <algorithm>
#include <filesystem>
#include <span>
#include <unordered_set>

#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "domain/company/writable_project.h"
#include "domain/image_materials/material_set_store.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::image_materials {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Entries must be lowercase, since the request's mode is lowercased before it is looked up.
constexpr std::string_view kImageToImageModes[] = {
    "edit", "remix", "img2img", "variant", "reference", "variation", "image-to-image"};
constexpr std::string_view kTextToImageModes[] = {"text", "txt2img", "text-to-image"};

bool listed(std::span<const std::string_view> words, std::string_view word) {
  return std::ranges::find(words, word) != words.end();
}

// Video takes a brand kit's guidance alone: its frames have no slot for the set's pictures.
Status check_capability(std::string_view capability, bool brand_only,
                        std::optional<std::string_view> mode) {
  // The mode is not looked at here, so a brand kit alone passes for video whatever the mode says.
  if (capability == "video.generate" && brand_only) return ok();
  // Every other capability ends here with the video text, "audio.generate" included.
  if (capability != "image.generate") {
    return fail(
        "Video accepts brand guidelines only; image references must be assigned explicit frame "
        "roles");
  }
  // A request without a mode passes, even with pictures chosen; only a mode that is given has to
  // fit.
  if (!mode) return ok();
  // " TEXT-TO-IMAGE " becomes "text-to-image", which is accepted for a brand kit alone and refused
  // once a picture is chosen.
  const std::string word = ascii_lowercase(trim(*mode));
  if (listed(kImageToImageModes, word) || (brand_only && listed(kTextToImageModes, word))) {
    return ok();
  }
  return fail("Choose image-to-image or variation mode to use material reference images");
}

// The same text, or two paths that resolve to the same existing file.
bool same_file(const std::string& a, const std::string& b) {
  // Equal texts agree without touching the disk, so the file need not exist in that case.
  if (a == b) return true;
  // With an error code, `canonical` reports a missing file instead of throwing. Both calls must
  // succeed: two failures each give an empty path, and those would compare equal.
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

std::string_view material_purpose(ImageMaterialKind kind) {
  switch (kind) {
    case ImageMaterialKind::kBrand:
      return "Brand visual identity";
    case ImageMaterialKind::kCharacter:
      return "Person or IP appearance references";
    case ImageMaterialKind::kCustom:
      return "Custom visual reference material";
    case ImageMaterialKind::kProduct:
      break;
  }
  return "Product appearance and important details";
}

}  // namespace

Result<ImageMaterialSet> resolve_project_material_selection(
    std::string_view project_id, const ImageMaterialSelection& selection) {
  NUVRA_TRY_LET(const company::Project project, company::get_active_project(project_id));
  // Either mark is enough to refuse the project, and it is refused before the database is opened
  // for the set.
  if (project.archived_at || project.status == "archived") return fail("Project is archived");
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(const fs::path dir, company::project_workspace_dir(db, project.id));
  return load_image_material_revision(db, project.id, dir, selection.set_id, selection.revision);
}

Result<ResolvedMaterialSelection> resolve_material_selection(
    ImageMaterialSet revision, const ImageMaterialSelection& selection, std::string_view prompt,
    std::string_view capability, std::optional<std::string_view> mode,
    const std::optional<std::vector<std::string>>& expected_reference_paths,
    const std::vector<std::string>& request_image_paths) {
  const ImageMaterialKind kind = revision.kind;
  const std::size_t count = selection.reference_ids.size();
  // Only a brand set can go without pictures; this flag opens video and the text modes to it.
  const bool brand_only = kind == ImageMaterialKind::kBrand && count == 0;
  NUVRA_TRY(check_capability(capability, brand_only, mode));
  if (selection.set_id != revision.id || selection.revision != revision.revision) {
    return fail("Material revision mismatch");
  }
  // The count is settled before any id is looked up, so five ids fail here even if one of them is
  // unknown.
  if (count > 4 || (count == 0 && kind != ImageMaterialKind::kBrand)) {
    return fail(
        "Select 1 to 4 material reference images; a brand kit may be used without image "
        "references");
  }

  std::vector<ImageMaterialReference> chosen;
  // The views point into `selection.reference_ids`, which outlives this set.
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : selection.reference_ids) {
    if (!seen.insert(id).second) return fail("Duplicate material reference selection");
    auto image = std::ranges::find(revision.images, id, &ImageMaterialReference::id);
    if (image == revision.images.end()) {
      return fail("Selected material reference not found in this revision");
    }
    if (!image->available) {
      return fail(
          "Selected material image is missing or changed; repair the material set before "
          "generating");
    }
    // Copies keep the order of the selection, on which the path comparison and the picture numbers
    // below depend.
    chosen.push_back(*image);
  }
  // Without a list nothing is compared. A given list must have one path per chosen picture, in the
  // same order; the size test comes first, so `expected[i]` stays in range.
  if (expected_reference_paths) {
    const auto& expected = *expected_reference_paths;
    bool agree = expected.size() == chosen.size();
    for (std::size_t i = 0; agree && i < chosen.size(); ++i) {
      agree = same_file(expected[i], chosen[i].path);
    }
    if (!agree) {
      return fail(
          "Reference image paths do not match the selected material revision; reapply the "
          "material set");
    }
  }

  // The checked kit goes into both the design data and the snapshot, so the two agree.
  NUVRA_TRY_LET(std::optional<ImageMaterialBrandKit> brand_kit,
                validate_brand_kit(kind, std::move(revision.brand_kit)));
  std::optional<ImageMaterialProfile> profile = std::move(revision.profile);
  std::optional<std::string> cover;
  // The cover is kept only if it was chosen, so the snapshot never names a cover missing from its
  // pictures.
  if (revision.cover_reference_id &&
      std::ranges::any_of(chosen, [&](const ImageMaterialReference& image) {
        return image.id == *revision.cover_reference_id;
      })) {
    cover = revision.cover_reference_id;
  }

  bj::array references;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    // The number is the picture's place among all those sent, counted from 1: with "/u/own.png"
    // and "/w/a.png" sent, "/w/a.png" is number 2. A path that is not listed takes its place in
    // the choice.
    const auto at = std::ranges::find(request_image_paths, chosen[i].path);
    const std::size_t number = at == request_image_paths.end()
                                   ? i + 1
                                   : static_cast<std::size_t>(at - request_image_paths.begin()) + 1;
    references.push_back(
        bj::object{{"imageNumber", number},
                   {"purpose", chosen[i].purpose},
                   {"role", chosen[i].role ? bj::value(*chosen[i].role) : bj::value(nullptr)}});
  }
  // Built before the moves below, which empty the title and the description and hand over the kit
  // and the profile.
  const bj::object data{{"brandKit", brand_kit ? to_json_value(*brand_kit) : bj::value(nullptr)},
                        {"description", revision.description},
                        {"kind", kind_text(kind)},
                        {"materialPurpose", material_purpose(kind)},
                        {"profile", profile ? to_json_value(*profile) : bj::value(nullptr)},
                        {"references", std::move(references)},
                        {"title", revision.title}};

  ResolvedMaterialSelection out;
  out.original_prompt = std::string(prompt);
  // Only the effective prompt is trimmed; an empty prompt leaves the text starting with the two
  // line breaks.
  out.effective_prompt = std::string(trim(prompt));
  out.effective_prompt += "\n\n";
  out.effective_prompt += kReferenceDesignDataLead;
  out.effective_prompt += "\n";
  out.effective_prompt += json::write(data);
  MaterialSnapshot& snapshot = out.snapshot;
  snapshot.set_id = std::move(revision.id);
  snapshot.project_id = std::move(revision.project_id);
  snapshot.revision = revision.revision;
  snapshot.kind = kind;
  snapshot.brand_kit = std::move(brand_kit);
  snapshot.profile = std::move(profile);
  snapshot.title = std::move(revision.title);
  snapshot.description = std::move(revision.description);
  snapshot.cover_reference_id = std::move(cover);
  snapshot.images = std::move(chosen);
  snapshot.manifest_path = std::move(revision.manifest_path);
  return out;
}

}  // namespace nuvra::domain::image_materials
