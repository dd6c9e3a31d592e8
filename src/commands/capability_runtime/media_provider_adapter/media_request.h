// The wire side of a media route: which of the seven protocols it speaks, the submit body for
// that protocol and media kind, the credential and protocol headers, the submit, poll and cancel
// requests, and the URL rules the drivers build provider addresses with.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/capability_runtime/media_provider/text_model_client.h"
#include "commands/config/media_records.h"
#include "commands/config/media_route_kinds.h"
#include "utils/http_client/http_client.h"

namespace nuvra::commands::capability_runtime::media_provider_adapter {

using config::MediaProviderRoute;

// In the order classification tests them; the order also numbers them where they are stored.
enum class MediaRouteProtocol {
  kComfyUi,
  kMockSeedance,
  kArkContentGeneration,
  kThirdPartyImageGateway,
  kGeminiGenerateContent,
  kOpenAiResponses,
  kOpenAiCompatible,
};
// The name a route identity digest records: "ComfyUi", "MockSeedance",
// "VolcengineContentGeneration", "ThirdPartyImageGateway", "GeminiGenerateContent",
// "OpenaiResponsesImage", "OpenaiCompatibleHttp".
std::string_view media_route_protocol_name(MediaRouteProtocol protocol);

// An image-to-image input already read into memory: standard base64 of the file bytes.
struct MediaReferenceImage {
  std::string mime_type;
  std::string data;
};

// One reference input as the body builder reads it: its kind ("image", "video", "audio",
// "draft_task"), the URL the provider gets (http(s) or data URL; the task id for a draft task)
// and its role.
struct MediaReferenceInput {
  std::string kind;
  std::string url;
  std::optional<std::string> role;
};

struct MediaRequestOptions {
  std::optional<std::uint64_t> seed;
  std::optional<std::string> quality;
};

MediaRouteProtocol classify_media_route_protocol(bool is_video, const MediaProviderRoute& route);

// The graph builder of ComfyUI routes; installed by the ComfyUI adapter. Without one a ComfyUI
// body is null.
using ComfyUiGraphBuilder =
    std::function<boost::json::value(const MediaProviderRoute& route, std::string_view prompt,
                                     const MediaRequestOptions& options, std::string_view variant)>;
void install_comfyui_graph_builder(ComfyUiGraphBuilder builder);

boost::json::value build_media_provider_request(MediaRouteProtocol protocol, bool is_video,
                                                const MediaProviderRoute& route,
                                                std::string_view prompt, bool want_base64,
                                                const std::vector<MediaReferenceImage>& images,
                                                const std::vector<MediaReferenceInput>& inputs,
                                                const MediaRequestOptions& options);

// How many reference pictures the image body of this protocol carries for these inputs: the
// inline images where the body embeds them, the image inputs of a content-generation body, none
// where the body has no place for them.
std::size_t image_request_reference_count(MediaRouteProtocol protocol,
                                          const MediaProviderRoute& route,
                                          const std::vector<MediaReferenceImage>& images,
                                          const std::vector<MediaReferenceInput>& inputs);

void apply_media_provider_headers(MediaRouteProtocol protocol,
                                  utils::http_client::HttpRequest& request,
                                  const MediaProviderRoute& route);

utils::http_client::HttpRequest build_media_submit_request(MediaRouteProtocol protocol,
                                                           const MediaProviderRoute& route,
                                                           std::string url,
                                                           const boost::json::value& body);
utils::http_client::HttpRequest build_media_poll_request(MediaRouteProtocol protocol,
                                                         const MediaProviderRoute& route,
                                                         std::string url, std::string_view task_id);
utils::http_client::HttpRequest build_media_cancel_request(MediaRouteProtocol protocol,
                                                           const MediaProviderRoute& route,
                                                           std::string url,
                                                           std::string_view task_id);

bool route_forwards_video_references(MediaRouteProtocol protocol, bool is_video,
                                     const MediaProviderRoute& route);
// The managed gateway Velkora at the product cloud's address.
bool is_managed_gateway_route(const MediaProviderRoute& route);

// "WxH" with "X" or "×" accepted; both sides decimal unsigned 32-bit numbers.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_size_wxh(std::string_view text);

// A trimmed absolute http(s) path is kept; otherwise base and path are joined with one "/".
using media_provider::join_base_url;
// "{id}", "{remoteId}", "{jobId}" and ":id" filled with the identifier; a template without
// them gets "/" and the identifier appended.
std::string media_route_task_url(std::string_view base_url, std::string_view path_template,
                                 std::string_view id);
std::optional<std::string> media_route_poll_url(const MediaProviderRoute& route,
                                                std::string_view remote_id);
std::optional<std::string> media_route_cancel_url(const MediaProviderRoute& route,
                                                  std::string_view remote_id);
// The same route with submit endpoint "generate" and api type "third-party-image-gateway".
MediaProviderRoute third_party_gateway_route(const MediaProviderRoute& route);
// Provider id, trimmed and lower-cased, contains "thirdparty" or "third-party".
bool is_third_party_provider_id(std::string_view provider_id);
using config::format_ratio_component;

}  // namespace nuvra::commands::capability_runtime::media_provider_adapter
