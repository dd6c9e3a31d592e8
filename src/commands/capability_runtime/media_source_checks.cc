// Image source checks and the composed image prompt.
#include "commands/capability_runtime/media_source_checks.h"

#include <algorithm>
#include <filesystem>

#include <boost/json.hpp>

#include "commands/config/media_materials.h"
#include "domain/shared_helpers/neighbour_routines.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wc = domain::workflow_capabilities;

namespace {

// Checks where the source pictures of an image request come from, and writes the prompt text sent
// to an image provider. The request check goes through the assets in order and stops at the first
// refusal; an asset that names a job has that job loaded and compared with it by project, artifact
// and file. The service class at the end offers the same checks through an interface that passes
// jobs as JSON, opening the app database itself where it needs one. Prompt composition is
// independent of the checks.
bool seed_out_of_range(const std::optional<std::uint64_t>& seed) {
  return seed && *seed > kMaxSafeImageSeed;
}

std::optional<std::string> absolute_path_of(const std::optional<bj::value>& document) {
  if (!document || !document->is_object()) return std::nullopt;
  const bj::value* path = document->get_object().if_contains("absolutePath");
  if (path == nullptr || !path->is_string()) return std::nullopt;
  return std::string(path->get_string());
}

// fs::canonical resolves symbolic links and "." or ".." parts and requires the file to exist, so
// two spellings of one file compare equal and a missing file is an error.
Result<fs::path> canonical_source_image_path(const std::string& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail("来源图片文件不可访问");
  return canonical;
}

}  // namespace

std::optional<std::string> media_job_output_path(const wc::MediaJobRecord& job) {
  // The preview is also used when a storage document exists but has no "absolutePath" string.
  if (auto stored = absolute_path_of(job.storage)) return stored;
  return absolute_path_of(job.preview);
}

Status check_source_image_job(const std::optional<std::string>& project_id,
                              const config::MediaInputAsset& asset, const wc::MediaJobRecord& job) {
  if (job.kind != "image" || job.capability_id != "image.generate" || job.status != "ready") {
    return fail("只能继续修改已完成的图片任务");
  }
  // A job without a project is open to any caller. A job with one is refused when the caller gives
  // no project, because an empty optional differs from a filled one.
  if (job.project_id && job.project_id != project_id) {
    return fail("来源图片不属于当前项目，请先将素材导入当前项目");
  }
  if (asset.source_artifact_id && job.artifact_id != asset.source_artifact_id) {
    return fail("来源图片任务与成果引用不一致");
  }
  const std::optional<std::string> recorded = media_job_output_path(job);
  if (!recorded) return fail("来源图片缺少本地文件");
  if (!asset.path) return fail("来源图片缺少本地路径");
  // Both files must still exist: if the recorded one was deleted, the job is refused even when the
  // two path strings are identical.
  NUVRA_TRY_LET(fs::path asked, canonical_source_image_path(*asset.path));
  NUVRA_TRY_LET(fs::path produced, canonical_source_image_path(*recorded));
  if (asked != produced) return fail("来源图片路径与任务记录不一致");
  return ok();
}

Status check_image_generation_sources(storage::Connection& db,
                                      const config::GenerateMediaArtifactInput& input) {
  if (input.capability_id != "image.generate") return ok();
  // The seed is checked before the assets, so the limit also holds for a request without pictures.
  // The bound is 2^53 - 1, up to which a double represents every integer exactly.
  if (seed_out_of_range(input.seed)) return fail("图片 Seed 超出安全整数范围");
  if (!input.media_assets) return ok();
  const std::vector<config::MediaInputAsset>& assets = *input.media_assets;
  if (assets.size() > kMaxImageSourceAssets) return fail("图片最多支持 4 张参考图");
  for (const config::MediaInputAsset& asset : assets) {
    // A missing role is accepted, but a different one is not. In text-to-image mode any asset is
    // refused, while an empty asset list still passes because the loop does not run.
    if (asset.kind != "image" || (asset.role && *asset.role != "reference_image") || asset.url ||
        asset.asset_id || input.mode == std::optional<std::string>("text-to-image")) {
      return fail("图片来源必须是所选的本地参考图");
    }
    if (!asset.path || is_blank(*asset.path)) return fail("图片来源缺少本地路径");
    // This is an exact string comparison without trimming or path resolution, so the asset must
    // repeat the selected path character for character.
    const auto& selected = input.reference_image_paths;
    if (!selected ||
        std::find(selected->begin(), selected->end(), *asset.path) == selected->end()) {
      return fail("图片来源与所选参考图不一致");
    }
    if (asset.source_job_id) {
      NUVRA_TRY_LET(std::optional<wc::MediaJobRecord> job,
                    wc::get_media_job(db, *asset.source_job_id));
      if (!job) return fail("来源图片任务不存在");
      NUVRA_TRY(check_source_image_job(input.project_id, asset, *job));
    } else if (asset.source_artifact_id) {
      return fail("来源图片成果需要对应的任务引用");
    }
  }
  return ok();
}

std::string compose_image_prompt(std::string_view prompt, const config::MediaProviderRoute& route,
                                 const config::GenerateMediaArtifactInput& input,
                                 std::size_t reference_image_count) {
  std::vector<std::string> parts{std::string(trim(prompt))};
  // Gives the trimmed option, or nothing when it is absent, blank or equal to `plain`, the value
  // that needs no sentence. The comparison is case-sensitive: "none" is dropped, "None" is kept.
  const auto given = [](const std::optional<std::string>& v, std::string_view plain) {
    return v && !is_blank(*v) && trim(*v) != plain ? std::optional<std::string>(trim(*v))
                                                   : std::nullopt;
  };
  if (auto style = given(input.style_preset, "none")) {
    parts.push_back("Style preset: " + *style + ".");
  }
  if (input.brand_palette) {
    const std::vector<std::string>& list = input.brand_palette->colors;
    std::vector<std::string> accepted;
    // The limit of 8 counts the entries looked at, not those accepted: after eight invalid colours
    // a valid ninth is ignored.
    for (std::size_t i = 0; i < list.size() && i < 8; ++i) {
      if (auto colour = domain::shared_helpers::hex_colour_text(list[i])) {
        accepted.push_back(std::move(*colour));
      }
    }
    if (!accepted.empty()) {
      std::string joined;
      for (const std::string& c : accepted) joined += (joined.empty() ? "" : ", ") + c;
      parts.push_back("Brand color palette: " + joined + ".");
    }
  }
  if (auto quality = given(input.quality, "standard")) {
    parts.push_back("Quality target: " + *quality + ".");
  }
  if (auto avoid = given(input.negative_prompt, {})) parts.push_back("Avoid: " + *avoid + ".");
  if (reference_image_count > 0) {
    parts.push_back("Use the " + std::to_string(reference_image_count) +
                    " attached reference image" + (reference_image_count == 1 ? "" : "s") +
                    " as visual source material.");
  }
  if (route.aspect_ratio_passthrough && route.aspect_ratio) {
    parts.push_back("Output requirement: generate the image with a " + *route.aspect_ratio +
                    " aspect ratio.");
  }
  // The prompt is in the list even when empty, so front() is valid; an empty prompt followed by
  // options gives a text that starts with a blank line.
  std::string text = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) text += "\n\n" + parts[i];
  return text;
}

namespace {

// The job store and the image checks behind the request source verification.
class SourceCheckServices : public config::MediaMaterialServices {
 public:
  Result<std::optional<bj::value>> get_media_job(std::string_view job_id) const override {
    NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
    NUVRA_TRY_LET(std::optional<wc::MediaJobRecord> job, wc::get_media_job(db, job_id));
    // An unknown id is a success with an empty value; errors are left for a failing database.
    if (!job) return std::optional<bj::value>();
    return std::optional<bj::value>(to_json_value(*job));
  }
  Status check_source_image_task(std::string_view project_id, const config::MediaInputAsset& asset,
                                 const bj::value& job) const override {
    NUVRA_TRY_LET(wc::MediaJobRecord record, from_json_value<wc::MediaJobRecord>(job));
    std::optional<std::string> project;
    // The interface has no optional project, so an empty id stands for none. A job that belongs to
    // a project is then refused.
    if (!project_id.empty()) project = std::string(project_id);
    return check_source_image_job(project, asset, record);
  }
  Status check_media_request_images(
      const config::GenerateMediaArtifactInput& request) const override {
    NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
    return check_image_generation_sources(db, request);
  }
};

}  // namespace

const config::MediaMaterialServices& media_source_check_services() {
  // Built on the first call, which C++ makes thread-safe, and kept until the program ends, so
  // callers may hold the reference. The object has no state of its own.
  static const SourceCheckServices kServices;
  return kServices;
}

}  // namespace nuvra::commands::capability_runtime
