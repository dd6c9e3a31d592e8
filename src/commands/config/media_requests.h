// What a media generation request asks for before a job is made of it: its capability kind,
// its generation mode, its output folder, the project that owns it, the routes that may serve
// it, and the wording of route and client errors; and the region check of the video director.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/config/media_records.h"
#include "utils/error.h"

namespace nuvra::commands::config {

enum class MediaCapabilityKind { kImage, kVideo };

// "image.generate" or "video.generate" after trimming, else "暂不支持的媒体能力: {capability}".
Result<MediaCapabilityKind> parse_media_capability_kind(std::string_view capability_id);
// The canonical mode of an alias of the kind, else what the request's inputs suggest.
std::string normalize_media_generation_mode(MediaCapabilityKind kind,
                                            const GenerateMediaArtifactInput& request);
// Absent or blank: none. Otherwise an absolute folder, created when missing.
Result<std::optional<std::string>> resolve_media_output_directory(
    const std::optional<std::string>& output_directory);
// The project that owns a request is domain::company::resolve_request_project_id.

// Other names: media_route_selection_from_request, and MediaRouteSelection for its record.
MediaRouteRequest media_route_request(MediaCapabilityKind kind,
                                      const GenerateMediaArtifactInput& request);
// The candidates of the route resolution; an image request with reference images keeps only
// routes that accept them.
Result<std::vector<MediaProviderRoute>> media_route_candidates(
    MediaCapabilityKind kind, const boost::json::value& config,
    const GenerateMediaArtifactInput& request);
Result<MediaProviderRoute> require_media_provider_route(std::optional<MediaProviderRoute> route);

inline constexpr std::string_view kManagedMediaUnavailable =
    "Nuvra 受管媒体服务暂不可用；请检查桌面端账号连接后重试。";
template <class T>
Result<T> managed_media_error(Result<T> result, bool managed_route) {
  if (!result && managed_route) return fail(std::string(kManagedMediaUnavailable));
  return result;
}
template <class T>
Result<T> media_client_error(Result<T> result) {
  if (!result) return fail("创建媒体请求客户端失败: {}", result.error());
  return result;
}

struct DirectorRegion {
  double x = 0, y = 0, width = 0, height = 0;
};
// Null: none. "video_director_region_invalid" or "video_director_region_out_of_canvas".
Result<std::optional<DirectorRegion>> parse_director_region(const boost::json::value& value);

}  // namespace nuvra::commands::config
