#include "commands/capability_runtime/media_input_assets.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <boost/json.hpp>

#include "commands/config/media_route_kinds.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

bj::value text_or_null(const std::optional<std::string>& v) {
  return v ? bj::value(*v) : bj::value(nullptr);
}

bj::object media_asset_entry(bj::value kind, bj::value role, bj::value source,
                             bj::value source_type, const std::optional<std::string>& media_type,
                             const std::optional<std::string>& name,
                             const std::optional<std::string>& source_job_id,
                             const std::optional<std::string>& source_artifact_id) {
  return bj::object{{"kind", std::move(kind)},
                    {"role", std::move(role)},
                    {"source", std::move(source)},
                    {"sourceType", std::move(source_type)},
                    {"mediaType", text_or_null(media_type)},
                    {"name", text_or_null(name)},
                    {"sourceJobId", text_or_null(source_job_id)},
                    {"sourceArtifactId", text_or_null(source_artifact_id)}};
}

}  // namespace

bj::array reference_images_json(const std::vector<PreparedReferenceImage>& images) {
  bj::array out;
  for (const PreparedReferenceImage& image : images) {
    out.push_back(bj::object{{"path", image.path}, {"mediaType", image.media_type}});
  }
  return out;
}

bj::array prepared_media_assets_json(const std::vector<PreparedMediaInput>& inputs) {
  bj::array out;
  for (const PreparedMediaInput& in : inputs) {
    out.push_back(media_asset_entry(bj::value(in.kind), text_or_null(in.role), bj::value(in.source),
                                    bj::value(in.source_type), in.media_type, in.name,
                                    in.source_job_id, in.source_artifact_id));
  }
  return out;
}

bj::array request_media_assets_json(const std::vector<config::MediaInputAsset>& assets) {
  bj::array out;
  for (const config::MediaInputAsset& a : assets) {
    out.push_back(media_asset_entry("image", "reference_image", text_or_null(a.path), "path",
                                    a.mime_type, a.label, a.source_job_id, a.source_artifact_id));
  }
  return out;
}

PreparedMediaInput prepared_media_input(const ProviderInputAsset& asset) {
  return {asset.kind,       asset.role, asset.source,          asset.source_type,
          asset.media_type, asset.name, asset.source_job_id, asset.source_artifact_id};
}

std::optional<std::string> image_mime_for_reference(std::string_view path,
                                                    const std::optional<std::string>& hint) {
  if (hint) {
    std::string type = ascii_lowercase(trim(*hint));
    if (char_count(type) > 5 && type.starts_with("image/")) return type;
  }
  std::string ext = ascii_lowercase(fs::path(path).extension().string());
  if (!ext.empty()) ext.erase(0, 1);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"},    {"webp", "image/webp"},
      {"png", "image/png"},   {"gif", "image/gif"},     {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},   {"tiff", "image/tiff"},   {"tif", "image/tiff"}};
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return std::nullopt;
}

Result<ProviderInputAsset> local_reference_image_asset(const config::MediaInputAsset& asset,
                                                       const std::optional<std::string>& role,
                                                       std::string_view path) {
  NUVRA_TRY_LET(std::string canonical, config::canonicalize_existing_local_path(path));
  std::error_code ec;
  const fs::file_status status = fs::status(canonical, ec);
  if (ec) return fail("读取视频参考图元数据失败({}): {}", canonical, ec.message());
  if (!fs::is_regular_file(status)) return fail("视频参考图不是文件: {}", canonical);
  const std::uintmax_t size = fs::file_size(canonical, ec);
  if (ec) return fail("读取视频参考图元数据失败({}): {}", canonical, ec.message());
  // Refused unread: the whole file and its Base64 text would be held at once.
  if (size > kMaxReferenceImageBytes) {
    return fail("视频参考图过大({}): 单张不能超过 {} MB", canonical, 30);
  }
  std::optional<std::string> mime = image_mime_for_reference(canonical, asset.mime_type);
  if (!mime) return fail("不支持的视频参考图格式: {}", canonical);
  std::ifstream in(canonical, std::ios::binary);
  if (!in) {
    return fail("读取视频参考图失败({}): {}", canonical,
                std::error_code(errno, std::generic_category()).message());
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) {
    return fail("读取视频参考图失败({}): {}", canonical,
                std::error_code(errno, std::generic_category()).message());
  }
  ProviderInputAsset out;
  out.kind = "image";
  out.uri = "data:" + *mime + ";base64," + base64_encode(bytes);
  out.source = canonical;
  out.source_type = "path";
  out.role = role;
  out.media_type = std::move(mime);
  out.name = asset.label;
  if (!out.name) {
    std::string file = fs::path(canonical).filename().string();
    if (!file.empty()) out.name = std::move(file);
  }
  out.source_job_id = asset.source_job_id;
  out.source_artifact_id = asset.source_artifact_id;
  return out;
}

}  // namespace nuvra::commands::capability_runtime
