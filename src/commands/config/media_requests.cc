// Media request normalisation and route checks.
#include "commands/config/media_requests.h"

#include <cmath>
#include <filesystem>
#include <span>
#include <system_error>

#include "commands/config/media_route_kinds.h"
#include "commands/config/media_routes.h"
#include "utils/text.h"

namespace nuvra::commands::config {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// Turns a raw media request into the values the route resolver works with and narrows the routes
// it returns. The capability id gives the media kind first, since the mode table, the video flag
// and the reference check depend on it. Blank route texts become absent on the way, and the
// resolver's candidates are then filtered for image requests with references. The output folder
// and the director region are checked on their own, and for both of them success without a value
// means that none was given. The functions share no state, but the folder check can create a
// directory.
std::optional<std::string> hint(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim(*text));
}

// A list of blank paths counts as no references: ["", " "] gives false and [" ", "a.png"] gives
// true. The mode choice and the route filter both rely on this, so they agree on what a reference
// is.
bool has_non_blank(const std::optional<std::vector<std::string>>& list) {
  if (!list) return false;
  for (const std::string& item : *list) {
    if (!is_blank(item)) return true;
  }
  return false;
}

}  // namespace

// Surrounding spaces are ignored but case is not, so " image.generate " is accepted and
// "Image.Generate" is refused.
Result<MediaCapabilityKind> parse_media_capability_kind(std::string_view capability_id) {
  const std::string_view id = trim(capability_id);
  if (id == "image.generate") return MediaCapabilityKind::kImage;
  if (id == "video.generate") return MediaCapabilityKind::kVideo;
  return fail("暂不支持的媒体能力: {}", id);
}

// A mode found in the kind's table wins, for example " Img2Img " becomes "image-to-image". An
// unknown mode is no error: it is treated like a missing one and the mode is inferred from the
// inputs.
std::string normalize_media_generation_mode(MediaCapabilityKind kind,
                                            const GenerateMediaArtifactInput& request) {
  struct Alias {
    std::string_view given, canonical;
  };
  // Canonical names are listed as their own aliases. Without those rows "variation" would not
  // match and would fall through to the inferred mode. Some words depend on the kind: "reference"
  // means "image-to-image" here but stays "reference" for video.
  static constexpr Alias kImage[] = {
      {"edit", "image-to-image"},      {"img2img", "image-to-image"},
      {"reference", "image-to-image"}, {"image-to-image", "image-to-image"},
      {"remix", "variation"},          {"variant", "variation"},
      {"variation", "variation"},      {"prompt", "text-to-image"},
      {"txt2img", "text-to-image"},    {"text-to-image", "text-to-image"}};
  static constexpr Alias kVideo[] = {{"t2v", "text-to-video"},
                                     {"prompt", "text-to-video"},
                                     {"text-to-video", "text-to-video"},
                                     {"i2v", "first-frame"},
                                     {"first-frame", "first-frame"},
                                     {"image-to-video", "first-frame"},
                                     {"last-frame", "first-last-frame"},
                                     {"first-last", "first-last-frame"},
                                     {"first-last-frame", "first-last-frame"},
                                     {"reference", "reference"},
                                     {"multimodal", "reference"},
                                     {"reference-video", "reference"}};
  if (request.mode) {
    const std::string mode = ascii_lowercase(trim(*request.mode));
    // The tables differ in length and so in type, and the spans give both branches one common
    // type.
    const auto& table = kind == MediaCapabilityKind::kImage ? std::span<const Alias>(kImage)
                                                            : std::span<const Alias>(kVideo);
    for (const Alias& a : table) {
      if (a.given == mode) return std::string(a.canonical);
    }
  }
  if (kind == MediaCapabilityKind::kImage) {
    return has_non_blank(request.reference_image_paths) ? "image-to-image" : "text-to-image";
  }
  // Any media asset counts, whatever its kind or role, so a lone first-frame asset without a mode
  // gives "reference". Reference image paths play no part for video.
  return request.media_assets && !request.media_assets->empty() ? "reference" : "text-to-video";
}

Result<std::optional<std::string>> resolve_media_output_directory(
    const std::optional<std::string>& output_directory) {
  if (!output_directory || is_blank(*output_directory)) return std::optional<std::string>();
  const std::string path(trim(*output_directory));
  if (!fs::path(path).is_absolute()) return fail("输出目录必须是绝对路径");
  std::error_code ec;
  // Only a missing folder is made: asked to create over a file, the library answers "File
  // exists", which would hide the plain reason.
  fs::file_status status = fs::status(path, ec);
  // This test comes before the error code is looked at, because a missing path can set the code as
  // well and would otherwise end as a read failure.
  if (status.type() == fs::file_type::not_found) {
    fs::create_directories(path, ec);
    if (ec) return fail("创建输出目录失败({}): {}", path, ec.message());
    // The status is read again because the earlier one still says "not found" and would fail the
    // folder test below.
    status = fs::status(path, ec);
  }
  if (ec) return fail("读取输出目录失败({}): {}", path, ec.message());
  if (!fs::is_directory(status)) return fail("输出目录不是文件夹: {}", path);
  return std::optional<std::string>(path);
}

// Switches and duration are copied as they are, so an absent switch stays distinct from false. The
// mode and the reference paths are not passed on, which is why the caller filters by references
// afterwards.
MediaRouteRequest media_route_request(MediaCapabilityKind kind,
                                      const GenerateMediaArtifactInput& request) {
  MediaRouteRequest out;
  out.provider_id = hint(request.provider_id);
  out.binding_id = hint(request.binding_id);
  out.execution_target_id = hint(request.execution_target_id);
  out.route_id = hint(request.route_id);
  out.model_id = hint(request.model_id);
  out.aspect_ratio = hint(request.aspect_ratio);
  out.size = hint(request.size);
  out.duration_seconds = request.duration_seconds;
  out.is_video = kind == MediaCapabilityKind::kVideo;
  out.generate_audio = request.generate_audio;
  out.watermark = request.watermark;
  out.return_last_frame = request.return_last_frame;
  return out;
}

Result<std::vector<MediaProviderRoute>> media_route_candidates(
    MediaCapabilityKind kind, const bj::value& config, const GenerateMediaArtifactInput& request) {
  NUVRA_TRY_LET(std::vector<MediaProviderRoute> routes,
                resolve_media_route_candidates(config, media_route_request(kind, request)));
  // The filter looks at the paths and not at the mode, so references restrict the routes even when
  // the request asks for "text-to-image". The remaining routes keep their order.
  if (kind == MediaCapabilityKind::kImage && has_non_blank(request.reference_image_paths)) {
    std::erase_if(routes, [](const MediaProviderRoute& r) {
      return !image_route_accepts_references(r, false);
    });
    // Without references an empty list is returned as a success, so callers must handle it.
    if (routes.empty()) {
      return fail(
          "图生图需要支持参考图的图片 provider；请切换到 Gemini/banana 或 OpenAI Responses 图片 "
          "target。");
    }
  }
  return routes;
}

Result<MediaProviderRoute> require_media_provider_route(std::optional<MediaProviderRoute> route) {
  if (!route) return fail("尚未配置可用于媒体生成的 provider");
  return std::move(*route);
}

Result<std::optional<DirectorRegion>> parse_director_region(const bj::value& value) {
  if (value.is_null()) return std::optional<DirectorRegion>();
  const bj::object* object = value.if_object();
  if (object == nullptr) return fail("video_director_region_invalid");
  double parts[4];
  // The order here must match the order in which the region is built from parts below.
  const char* keys[4] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    const bj::value* v = object->if_contains(keys[i]);
    if (v == nullptr || !v->is_number()) return fail("video_director_region_invalid");
    parts[i] = v->to_number<double>();
    // NaN has to be stopped here: every comparison in the range check would be false for it, and
    // it would pass.
    if (!std::isfinite(parts[i])) return fail("video_director_region_invalid");
  }
  DirectorRegion r{parts[0], parts[1], parts[2], parts[3]};
  // Coordinates are fractions of the canvas. Touching the edge is allowed: x 0.5 with width 0.5
  // sums to 1 and passes, while width 0.75 gives 1.25 and is refused. An empty width or height is
  // refused too.
  if (r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0 || r.x + r.width > 1 ||
      r.y + r.height > 1) {
    return fail("video_director_region_out_of_canvas");
  }
  return std::optional<DirectorRegion>(r);
}

}  // namespace nuvra::commands::config
