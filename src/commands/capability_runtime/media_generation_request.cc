// Admission of a media generation request and its flat generation input.
#include "commands/capability_runtime/media_generation_request.h"

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;

// Bounds the JSON text of the whole workflow context, including its anchor brief; exactly 16384
// bytes still passes.
constexpr std::size_t kMaxWorkflowContextBytes = 16384;

// Turns blank text into an absent value, so the code below can read "has a value" as "the user
// gave something".
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim(*text));
}

// The byte limit on the JSON comes first and covers the fields that have no limit of their own.
// The kind must match exactly, without trimming or case folding. Only the draft key must be
// non-blank; the template version and stage may be empty.
bool workflow_context_fits(const MediaWorkflowContext& c) {
  if (to_json_text(c).size() > kMaxWorkflowContextBytes) return false;
  if (c.kind != "character_anchor" && c.kind != "character_derivation") return false;
  if (is_blank(c.draft_key) || char_count(c.draft_key) > 200) return false;
  if (char_count(c.template_version) > 200 || char_count(c.stage) > 40) return false;
  return !c.depends_on_job_id || char_count(*c.depends_on_job_id) <= 200;
}

// The two lists are limited by entry count, not by entry length. Long entries are held back by the
// byte limit in workflow_context_fits, so that check has to run before this one.
bool anchor_brief_fits(const MediaCharacterAnchorBrief& b) {
  return char_count(b.character_name) <= 160 && char_count(b.identity_type) <= 240 &&
         char_count(b.identity_description) <= 2000 &&
         char_count(b.additional_direction) <= 2000 && b.stable_traits.size() <= 20 &&
         b.current_look.size() <= 20;
}

// Either field is enough: kind "video" with role " First_Frame " qualifies through its role, and
// kind "Image" qualifies whatever its role. Both are trimmed and lower-cased for the comparison
// only; the reference itself is unchanged.
bool names_reference_image(const MediaGenerationReferenceInput& r) {
  if (ascii_lowercase(trim(r.kind)) == "image") return true;
  const std::string role = ascii_lowercase(trim(r.role));
  for (std::string_view qualifying :
       {"first_frame", "last_frame", "reference_image", "style_reference", "character_reference"}) {
    if (role == qualifying) return true;
  }
  return false;
}

}  // namespace

std::optional<std::vector<std::string>> collect_reference_image_paths(
    const std::optional<std::vector<MediaGenerationReferenceInput>>& references) {
  if (!references) return std::nullopt;
  std::vector<std::string> paths;
  for (const MediaGenerationReferenceInput& r : *references) {
    if (!names_reference_image(r)) continue;
    // A picture given without a usable path, for example by URL alone, adds nothing here; it still
    // reaches the adapters through media_assets.
    if (auto path = trimmed(r.path)) paths.push_back(std::move(*path));
  }
  if (paths.empty()) return std::nullopt;
  return paths;
}

std::optional<std::string> media_mode_for_profile(std::string_view profile_id) {
  // Trimming comes first so that outer blanks do not become hyphens. " Image_To Video" turns into
  // "image-to-video" and gives "first-frame". Inner characters are replaced one for one, so two
  // blanks in a row become two hyphens and match no row.
  std::string id = ascii_lowercase(trim(profile_id));
  for (char& c : id) {
    if (c == ' ' || c == '_') c = '-';
  }
  struct Row {
    std::string_view profile, mode;
  };
  // Several profiles share a mode, and the match is on the whole id. A new profile needs its row
  // in lower case with hyphens, since that is the form the id has when compared.
  static constexpr Row kModes[] = {{"text-to-image", "text-to-image"},
                                   {"image-to-image", "image-to-image"},
                                   {"image-edit", "image-to-image"},
                                   {"style-reference-image", "image-to-image"},
                                   {"variation", "variation"},
                                   {"image-variation", "variation"},
                                   {"text-to-video", "text-to-video"},
                                   {"image-to-video", "first-frame"},
                                   {"first-frame-video", "first-frame"},
                                   {"first-frame-to-video", "first-frame"},
                                   {"last-frame-to-video", "first-last-frame"},
                                   {"first-last-frame-video", "first-last-frame"},
                                   {"first-last-frame-to-video", "first-last-frame"},
                                   {"reference-video", "reference"},
                                   {"reference-to-video", "reference"},
                                   {"character-reference-video", "reference"}};
  for (const Row& row : kModes) {
    if (row.profile == id) return std::string(row.mode);
  }
  return std::nullopt;
}

// All checks run before anything is moved out of the request, and their order decides which
// message a request with several problems gets. After them the fields are spread over two results:
// the flat input and the context beside it.
Result<std::pair<config::GenerateMediaArtifactInput, MediaRequestContext>>
validate_media_generation_request(GenerateMediaArtifactRequestV2 request) {
  if (is_blank(request.profile_id)) return fail("媒体生成 profileId 不能为空");
  // An absent count passes as one; 0 is refused just like 2.
  if (request.output && request.output->count && *request.output->count != 1) {
    return fail(
        "单个媒体任务只支持 1 个产物；多个候选请分别创建任务，避免数量被忽略或隐式增加费用");
  }
  if (request.customizations && request.customizations->provider_overrides) {
    const bj::value& overrides = *request.customizations->provider_overrides;
    const bj::object* o = overrides.if_object();
    // Null and an empty object pass because they ask for nothing. Any other value is refused,
    // including an empty array, rather than being dropped silently.
    if (!overrides.is_null() && !(o && o->empty())) {
      return fail("当前媒体适配器尚未映射 providerOverrides；请使用已支持的生成选项");
    }
  }
  if (request.workflow_context) {
    if (!workflow_context_fits(*request.workflow_context)) {
      return fail("Character workflow metadata is invalid or too large");
    }
    const auto& brief = request.workflow_context->character_anchor_brief;
    if (brief && !anchor_brief_fits(*brief)) {
      return fail("Character anchor brief metadata exceeds its bounded contract");
    }
  }

  config::GenerateMediaArtifactInput in;
  in.board_context_ref = request.board_context_ref;
  in.capability_id = std::move(request.capability_id);
  // The prompt is copied, not moved, because the context takes the original at the end as
  // original_prompt.
  in.prompt = request.prompt;
  in.run_id = std::move(request.run_id);
  in.role_id = std::move(request.role_id);
  in.project_id = std::move(request.project_id);
  in.cwd = std::move(request.cwd);
  in.negative_prompt = std::move(request.negative_prompt);
  in.output_directory = std::move(request.output_directory);
  in.output_file_name = std::move(request.output_file_name);

  const std::optional<std::string> source_kind = trimmed(request.media_source_kind);
  if (request.selection) {
    in.provider_id = trimmed(request.selection->provider_id);
    in.binding_id = trimmed(request.selection->binding_id);
    in.execution_target_id = trimmed(request.selection->execution_target_id);
    in.route_id = trimmed(request.selection->route_id);
    in.model_id = trimmed(request.selection->model_id);
  }
  // This has to follow the selection block, since it overwrites the provider chosen there and
  // clears the binding, execution target and route. The chosen model_id survives. It also applies
  // when the request has no selection at all; an absent source kind never matches.
  if (source_kind == kManagedGatewaySourceKind) {
    in.provider_id = std::string(kManagedGatewayProviderId);
    in.binding_id.reset();
    in.execution_target_id.reset();
    in.route_id.reset();
  }
  if (request.output) {
    const MediaGenerationOutputOptions& out = *request.output;
    in.aspect_ratio = trimmed(out.aspect_ratio);
    in.size = trimmed(out.size);
    // The size wins over the resolution, which only fills in for a missing or blank size: size " "
    // with resolution "1080p" gives "1080p".
    if (!in.size) in.size = trimmed(out.resolution);
    in.duration_seconds = out.duration_seconds;
    in.quality = trimmed(out.quality);
    in.watermark = out.watermark;
    in.return_last_frame = out.return_last_frame;
    in.generate_audio = out.audio_output;
  }
  std::optional<std::string> custom_mode;
  if (request.customizations) {
    MediaGenerationCustomization& c = *request.customizations;
    in.style_preset = trimmed(c.style_preset);
    in.brand_palette = c.brand_palette;
    in.seed = c.seed;
    custom_mode = trimmed(c.mode);
  }
  // A custom mode wins and is passed on as written, without a lookup in the mode table. Otherwise
  // the profile decides, and a profile the table does not know leaves the mode absent.
  in.mode = custom_mode ? custom_mode : media_mode_for_profile(request.profile_id);
  // The paths must be collected before the loop below, which moves the kind, role and path out of
  // each reference.
  in.reference_image_paths = collect_reference_image_paths(request.references);
  if (request.references) {
    std::vector<config::MediaInputAsset> assets;
    // Every reference becomes an asset, picture or not, in request order. A picture with a local
    // path therefore appears twice in the input: trimmed in reference_image_paths and as sent in
    // media_assets.
    for (MediaGenerationReferenceInput& r : *request.references) {
      assets.push_back(config::MediaInputAsset{.kind = std::move(r.kind),
                                               .role = std::move(r.role),
                                               .path = std::move(r.path),
                                               .url = std::move(r.url),
                                               .asset_id = std::move(r.asset_id),
                                               .mime_type = std::nullopt,
                                               .label = std::nullopt,
                                               .source_job_id = std::move(r.source_job_id),
                                               .source_artifact_id =
                                                   std::move(r.source_artifact_id)});
    }
    // An empty reference list ends up the same as an absent one.
    if (!assets.empty()) in.media_assets = std::move(assets);
  }
  in.material_selection = std::move(request.material_selection);
  in.previs_source_ref = request.previs_source_ref;

  // The profile id is kept trimmed but not in the normalised form used for the mode lookup, so its
  // case and underscores survive. It cannot be empty, as blank ids were refused at the start. The
  // source kind is the trimmed value that was compared above.
  MediaRequestContext context{.character_preview = std::move(request.character_preview),
                              .profile_id = std::string(trim(request.profile_id)),
                              .original_prompt = std::move(request.prompt),
                              .offer_id = trimmed(request.offer_id),
                              .media_source_kind = source_kind,
                              .character_usage = std::move(request.character_usage),
                              .workflow_context = std::move(request.workflow_context)};
  return std::pair{std::move(in), std::move(context)};
}

}  // namespace nuvra::commands::capability_runtime
