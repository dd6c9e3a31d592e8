// Input projection per route candidate.
#include "commands/capability_runtime/media_input_projection.h"

#include <limits>

#include <boost/json.hpp>

#include "commands/capability_runtime/media_generation_request.h"
#include "commands/capability_runtime/media_submission.h"
#include "commands/config/media_requests.h"
#include "commands/config/media_routes.h"
#include "domain/shared_helpers/neighbour_routines.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;
namespace wc = domain::workflow_capabilities;

// User-facing refusals. The first seven stand in the order in which controlled_reference_url makes
// its checks; kNoImageSuffix belongs to require_image_reference_url and kMiniMaxTooLarge to
// minimax_h3_size.
constexpr std::string_view kNoSourceJob =
    "所选 Grok Imagine 仅接受 Velkora 图片产物的受控 URL。本地图片没有来源任务，无法安全投影；"
    "请改用 Velkora 已生成图片或支持本地首帧的模型。";
constexpr std::string_view kSourceJobMissing = "来源图片任务不存在，无法恢复其 Velkora 参考 URL。";
constexpr std::string_view kSourceJobUnfit =
    "所选 Grok Imagine 只接受 Velkora 已完成图片任务的受控 URL；当前来源图片不符合要求。";
constexpr std::string_view kArtifactMismatch =
    "来源图片任务与成果引用不一致，无法恢复受控参考 URL。";
constexpr std::string_view kNoRemoteId = "来源 Velkora 图片任务没有远端标识，无法恢复受控参考 URL。";
constexpr std::string_view kNoLongerVelkora =
    "来源图片不再解析到 Velkora，无法安全恢复其受控参考 URL。";
constexpr std::string_view kNoControlledUrl =
    "Velkora 暂未返回该图片的受控参考 URL；请稍后重试，或改用支持本地首帧的模型。";
constexpr std::string_view kNoImageSuffix =
    "当前 Velkora 受控图片 URL 未提供媒体文件名，Grok Imagine 的上游无法识别格式。请等待 Velkora "
    "Gateway 提供带 .jpg/.png 路径的受控 artifact URL，或改用支持本地首帧的模型。";
constexpr std::string_view kMiniMaxTooLarge = "MiniMax H3 参考素材过大，请减少或压缩图片后再提交。";

// Blanks around the text count as a difference, so a caller that wants them ignored trims first.
bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lowercase(a) == ascii_lowercase(b);
}

bool is_velkora_provider_id(std::string_view provider_id) {
  return ascii_lowercase(trim(provider_id)) == "velkora";
}

// Blank text counts as absent, so callers need a single test. The result is a copy and does not
// depend on the argument's lifetime.
std::optional<std::string> trimmed_present(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Replaces a first frame that is not yet a local file with the local picture the request names for
// that role, read inline. A failed read fails the whole projection; a frame for which the request
// has no path keeps the form it came with.
Result<std::vector<ProviderInputAsset>> comfyui_first_frame(
    const config::GenerateMediaArtifactInput& request, std::vector<ProviderInputAsset> assets) {
  for (ProviderInputAsset& asset : assets) {
    // An asset with source type "path" is left alone. An absent role compares unequal to
    // "first_frame" and is skipped too.
    if (asset.role != std::optional<std::string>("first_frame") || asset.source_type == "path") {
      continue;
    }
    const config::MediaInputAsset* frame = nullptr;
    if (request.media_assets) {
      for (const config::MediaInputAsset& m : *request.media_assets) {
        // The request's role is matched without regard to case or surrounding blanks, and the
        // first match in request order is taken.
        if (m.role && iequals_ascii(trim(*m.role), "first_frame")) {
          frame = &m;
          break;
        }
      }
    }
    if (!frame) continue;
    std::optional<std::string> path = trimmed_present(frame->path);
    if (!path) continue;
    NUVRA_TRY_LET(ProviderInputAsset inline_asset,
                  local_reference_image_asset(*frame, asset.role, *path));
    // The whole asset is replaced, not just its uri, so source, type, name and job ids now
    // describe the local file.
    asset = std::move(inline_asset);
  }
  return assets;
}

Status minimax_h3_size(const std::vector<ProviderInputAsset>& assets) {
  bool has_reference = false;
  for (const ProviderInputAsset& a : assets) has_reference |= a.role == "reference_image";
  if (!has_reference) return {};
  std::uint64_t total = 0;
  for (const ProviderInputAsset& a : assets) total += a.uri.size();
  // A sum equal to the bound still passes.
  if (total > kMiniMaxH3ReferenceBytes) return fail(std::string(kMiniMaxTooLarge));
  return {};
}

// The controlled URL of the finished Velkora image job that produced a local picture.
Result<std::string> controlled_reference_url(const ProviderInputAsset& asset,
                                             const bj::value& app_config) {
  std::optional<std::string> source_job_id = trimmed_present(asset.source_job_id);
  if (!source_job_id) return fail(std::string(kNoSourceJob));
  // Declared outside the block so that the job outlives the database connection, which goes out of
  // scope before the provider is polled below.
  std::optional<wc::MediaJobRecord> job;
  {
    NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
    NUVRA_TRY_ASSIGN(job, wc::get_media_job(db, *source_job_id));
  }
  if (!job) return fail(std::string(kSourceJobMissing));
  // All four conditions must hold; a job without a provider id fails as well.
  if (job->kind != "image" || job->capability_id != "image.generate" || job->status != "ready" ||
      job->provider_id != std::optional<std::string>("velkora")) {
    return fail(std::string(kSourceJobUnfit));
  }
  // Checked only when the asset names an artifact. In that case a job without an artifact id is a
  // mismatch too.
  if (asset.source_artifact_id && job->artifact_id != asset.source_artifact_id) {
    return fail(std::string(kArtifactMismatch));
  }
  // A usable stored URL ends the search without resolving a route or polling. One that is
  // malformed or lacks a picture suffix counts as absent, and the steps below go on.
  if (std::optional<std::string> stored = stored_public_reference_url(job->storage)) {
    return *stored;
  }
  std::optional<std::string> remote_id = trimmed_present(job->remote_id);
  if (!remote_id) return fail(std::string(kNoRemoteId));
  // The job is turned back into a request so that its route can be resolved against the current
  // configuration.
  const config::GenerateMediaArtifactInput source_request = media_request_from_job_metadata(*job);
  NUVRA_TRY_LET(config::MediaProviderRoute route,
                config::resolve_media_route(
                    app_config, config::media_route_request(config::MediaCapabilityKind::kImage,
                                                            source_request)));
  // The provider checked above is the one recorded with the job. The configuration may now resolve
  // elsewhere, and the remote id means something only to the provider that issued it.
  if (route.provider_id != "velkora") return fail(std::string(kNoLongerVelkora));
  const MediaProviderAdapters& adapters = media_provider_adapters();
  const std::string protocol = adapters.classify_media_route_protocol(MediaKind::kImage, route);
  NUVRA_TRY_LET(RemoteMediaPoll poll, adapters.poll_remote_media_task(*remote_id, route, protocol));
  // A missing or non-http URL is refused here; an http URL without a picture suffix gets the other
  // message from the check below.
  if (!poll.artifact_url || !is_http_url(*poll.artifact_url)) {
    return fail(std::string(kNoControlledUrl));
  }
  return require_image_reference_url(*poll.artifact_url);
}

// Only the uri changes: source and source type keep naming the local file, so the record still
// shows where the picture came from. Pictures are handled one after another, and the first refusal
// discards the whole copy.
Result<std::vector<ProviderInputAsset>> grok_imagine_references(
    std::vector<ProviderInputAsset> assets, const bj::value& app_config) {
  for (ProviderInputAsset& asset : assets) {
    if (asset.kind != "image" || asset.source_type != "path") continue;
    NUVRA_TRY_ASSIGN(asset.uri, controlled_reference_url(asset, app_config));
  }
  return assets;
}

// One stored "mediaAssets" entry read back: a non-blank kind, its source by its source type.
std::optional<config::MediaInputAsset> stored_media_asset(const bj::value& entry) {
  std::optional<domain::shared_helpers::MediaAssetReference> ref =
      domain::shared_helpers::media_asset_reference_from_json(entry);
  // An entry the reader rejects yields none, and the caller drops it while keeping the rest of the
  // list.
  if (!ref) return std::nullopt;
  config::MediaInputAsset asset;
  asset.kind = std::move(ref->kind);
  asset.role = std::move(ref->role);
  asset.asset_id = std::move(ref->id);
  asset.mime_type = std::move(ref->media_type);
  asset.label = std::move(ref->name);
  asset.source_job_id = std::move(ref->source_job_id);
  asset.source_artifact_id = std::move(ref->source_artifact_id);
  asset.path = std::move(ref->path);
  asset.url = std::move(ref->url);
  return asset;
}

}  // namespace

// Only the lower-case scheme prefix is tested; what follows it is not examined. The caller's text
// is not changed, so callers trim it themselves before use.
bool is_http_url(std::string_view text) {
  const std::string_view t = trim(text);
  return t.starts_with("https://") || t.starts_with("http://");
}

Result<std::string> require_image_reference_url(std::string_view url) {
  const std::string_view trimmed = trim(url);
  const std::string path = ascii_lowercase(trimmed.substr(0, trimmed.find_first_of("?#")));
  for (std::string_view suffix : {".png", ".jpg", ".jpeg", ".webp", ".gif", ".avif"}) {
    if (path.ends_with(suffix)) return std::string(trimmed);
  }
  return fail(std::string(kNoImageSuffix));
}

// Every failure becomes an absent value and not an error, which lets controlled_reference_url fall
// back to polling.
std::optional<std::string> stored_public_reference_url(const std::optional<bj::value>& storage) {
  if (!storage || !storage->is_object()) return std::nullopt;
  const bj::value* url = storage->as_object().if_contains("publicReferenceUrl");
  if (!url || !url->is_string()) return std::nullopt;
  const std::string_view text = url->as_string();
  if (!is_http_url(text)) return std::nullopt;
  Result<std::string> checked = require_image_reference_url(text);
  if (!checked) return std::nullopt;
  return *checked;
}

std::optional<std::string> media_request_string(const bj::value& metadata, std::string_view key) {
  // The key goes into the JSON pointer unescaped, so it must be a plain member name: a "/" in it
  // would look one level deeper.
  const bj::value* v = json_at_pointer(metadata, "/mediaRequest/" + std::string(key));
  if (!v || !v->is_string() || is_blank(v->get_string())) return std::nullopt;
  return std::string(trim(v->get_string()));
}

// Ids come from the job's columns and most settings from its metadata, through small readers that
// yield nothing for a missing or wrongly typed value. One unreadable field therefore costs only
// itself, and the function has no failure to report.
config::GenerateMediaArtifactInput media_request_from_job_metadata(
    const wc::MediaJobRecord& job, const std::optional<std::string>& cwd) {
  const bj::value& metadata = job.metadata;
  auto stored = [&](std::string_view key) {
    return json_at_pointer(metadata, "/mediaRequest/" + std::string(key));
  };
  auto text = [&](std::string_view key) { return media_request_string(metadata, key); };
  // Keeps the text exactly as stored: an empty string stays present here, while `text` would make
  // it absent.
  auto untrimmed = [&](std::string_view key) -> std::optional<std::string> {
    const bj::value* v = stored(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };
  auto flag = [&](std::string_view key) -> std::optional<bool> {
    const bj::value* v = stored(key);
    return v && v->is_bool() ? std::optional<bool>(v->get_bool()) : std::nullopt;
  };
  // Whole numbers only, from zero up to `max`.
  auto whole = [&](std::string_view key, std::uint64_t max) -> std::optional<std::uint64_t> {
    const bj::value* v = stored(key);
    if (!v) return std::nullopt;
    // Boost.JSON parses 5 as int64 and uses uint64 only above the int64 maximum, so both kinds are
    // read. A number such as 5.0 is a double and gives none.
    if (v->is_uint64()) {
      if (v->get_uint64() <= max) return v->get_uint64();
    } else if (v->is_int64()) {
      // The sign is tested before the cast; otherwise -1 would turn into the largest uint64 and
      // pass as a seed.
      if (v->get_int64() >= 0 && static_cast<std::uint64_t>(v->get_int64()) <= max) {
        return static_cast<std::uint64_t>(v->get_int64());
      }
    }
    return std::nullopt;
  };

  config::GenerateMediaArtifactInput request;
  if (const bj::value* sel = stored("materialSelection"); sel) {
    if (auto parsed = wc::stored_metadata_record<config::MaterialSelection>(
            job, *sel, "mediaRequest", {"materialSelection"})) {
      request.material_selection = std::move(*parsed);
    }
  }
  // A stored null counts as absent; any other value is copied as raw JSON without a check of its
  // shape.
  if (const bj::value* source = stored("previsSource"); source && !source->is_null()) {
    request.previs_production_source = *source;
  }
  request.capability_id = job.capability_id;
  // The job's own prompt stands in when the original one is missing or blank.
  request.prompt = text("originalPrompt").value_or(job.prompt);
  request.run_id = job.run_id;
  request.role_id = job.role_id;
  request.project_id = job.project_id;
  request.provider_id = job.provider_id;
  request.binding_id = job.binding_id;
  request.execution_target_id = job.execution_target_id;
  request.route_id = job.route_id;
  request.cwd = cwd;
  request.model_id = text("modelId");
  request.aspect_ratio = untrimmed("requestedAspectRatio");
  request.size = untrimmed("requestedSize");
  // The bound makes the narrowing lossless: 4294967296 is dropped and does not wrap to 0.
  if (auto d = whole("durationSeconds", std::numeric_limits<std::uint32_t>::max())) {
    request.duration_seconds = static_cast<std::uint32_t>(*d);
  }
  request.mode = text("mode");
  if (const bj::value* images = stored("referenceImages"); images && images->is_array()) {
    std::vector<std::string> paths;
    for (const bj::value& image : images->get_array()) {
      // Only the path is read back; entries without usable text there are skipped.
      if (auto path = domain::shared_helpers::trimmed_text_of_key(image, "path")) {
        paths.push_back(std::move(*path));
      }
    }
    // A list with nothing readable stays absent instead of becoming present but empty; the media
    // assets below follow the same rule.
    if (!paths.empty()) request.reference_image_paths = std::move(paths);
  }
  if (const bj::value* assets = stored("mediaAssets"); assets && assets->is_array()) {
    std::vector<config::MediaInputAsset> read;
    for (const bj::value& entry : assets->get_array()) {
      if (auto asset = stored_media_asset(entry)) read.push_back(std::move(*asset));
    }
    if (!read.empty()) request.media_assets = std::move(read);
  }
  request.negative_prompt = text("negativePrompt");
  request.style_preset = text("stylePreset");
  if (const bj::value* palette = stored("brandPalette"); palette) {
    if (auto read = wc::stored_metadata_record<MediaBrandPalette>(job, *palette, "mediaRequest",
                                                                  {"brandPalette"})) {
      request.brand_palette = *read;
    }
  }
  request.quality = text("quality");
  // Zero is a valid seed and stays distinct from an absent one.
  if (auto seed = whole("seed", std::numeric_limits<std::uint64_t>::max())) {
    request.seed = *seed;
  }
  // Only JSON booleans are taken, so a stored false differs from an absent flag, and text such as
  // "true" is ignored.
  request.generate_audio = flag("generateAudio");
  request.watermark = flag("watermark");
  request.return_last_frame = flag("returnLastFrame");
  request.output_directory = text("outputDirectory");
  request.output_file_name = text("outputFileName");
  return request;
}

Result<std::vector<ProviderInputAsset>> project_provider_input_assets(
    const config::MediaProviderRoute& route, const config::GenerateMediaArtifactInput& request,
    const std::vector<ProviderInputAsset>& inputs, const bj::value& app_config) {
  // The helpers take their assets by value, so passing `inputs` makes the copy they change.
  if (route.provider_id == "comfyui") return comfyui_first_frame(request, inputs);
  // This branch only checks the size and then falls through. It ignores case and outer blanks in
  // the provider id and wants the whole model name, whereas the next one takes the id exactly and
  // looks for "grok-imagine" anywhere in the model.
  if (is_velkora_provider_id(route.provider_id) && iequals_ascii(route.model, "MiniMax-H3")) {
    NUVRA_TRY(minimax_h3_size(inputs));
  }
  if (route.provider_id == "velkora" &&
      ascii_lowercase(trim(route.model)).find("grok-imagine") != std::string::npos) {
    return grok_imagine_references(inputs, app_config);
  }
  return inputs;
}

}  // namespace nuvra::commands::capability_runtime
