// Which protocol a media provider speaks, decided from the request's kind, the provider id,
// its entry of "/models/providers", its media API type, the model and the endpoint; and the
// size and aspect-ratio rules that depend on it. Also the small media facts these rules need
// of the media subsystems (API types, media output, the mock Seedance provider, ratios).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/config/media_records.h"
#include "utils/error.h"

namespace nuvra::commands::config {

// Host names the rules compare with; deployment settings of this build.
inline constexpr std::string_view kOpenAiApiHost = "api.openai.com";
inline constexpr std::string_view kGeminiApiHost = "generativelanguage.googleapis.com";
inline constexpr std::string_view kArkApiHost = "ark.cn-beijing.volces.com";
inline constexpr std::string_view kMockSeedanceBaseUrl = "mock://seedance";

std::string_view media_kind_word(bool is_video);  // "image" or "video"

// True only for the provider "velkora" at the product cloud's managed-gateway API base.
bool is_velkora_cloud_endpoint(std::string_view provider_id, std::string_view base_url);

enum class FinishingProfile { kImageUpscale, kVideoUpscale, kVideoInterpolation };
// A finishing model id: its kind and the model file after the prefix (a slice of the id).
struct FinishingProfileId {
  FinishingProfile kind;
  std::string_view model_file;
};
// "upscale:", "video-upscale:" and "interpolate:" (exact case) followed by a safe relative
// model file path; the file goes to the ComfyUI server as a model name.
std::optional<FinishingProfileId> parse_upscale_profile_id(std::string_view model_id);
// The last component of a relative path of 1 to 480 bytes without control characters or ":",
// and without an empty, "." or ".." segment between "/" and "\"; none otherwise.
std::optional<std::string_view> safe_relative_path_file_name(std::string_view path);
// A model option whose safe file name is one of the expected names.
bool model_option_matches_expected_file(const std::vector<std::string>& expected,
                                        std::string_view option);
// "video" for MiniMax Hailuo, Wan 2.2 and the video finishing profiles; "image" otherwise.
std::string_view media_kind_for_model_id(std::string_view model_id);

// The string at "/media/{kind}/{key}" of a provider entry, trimmed; absent when blank.
std::optional<std::string> provider_media_setting(const boost::json::value& provider_entry,
                                                  std::string_view kind, std::string_view key);
// "/media/{kind}/api" or "apiType", else the api of the first model entry with that id, else
// the entry's own "api" or "apiType"; trimmed and non-blank.
std::optional<std::string> provider_media_api_type(const boost::json::value& provider_entry,
                                                   bool is_video, std::string_view model_id);
bool model_supports_media_output(const boost::json::value& model_entry, std::string_view model_id,
                                 bool is_video);
bool is_mock_seedance_provider(bool is_video, std::string_view provider_id,
                               const boost::json::value& provider_entry,
                               const std::optional<std::string>& api_type);
bool route_uses_mock_seedance(bool is_video, const MediaProviderRoute& route);
// The model's kind is the requested one, and the provider is "comfyui" in any ASCII case or
// the API type is exactly "comfyui".
bool is_comfyui_route(bool is_video, const MediaProviderRoute& route);

// Absent when no API type is given; callers treat it like kNo.
enum class ArkApiType { kYes, kNo, kAbsent };
ArkApiType is_ark_content_generation_api_type(const std::optional<std::string_view>& api_type);
// A video route that speaks Volcengine Ark content-generation tasks, judged on the resolved
// route; never the managed gateway nor the mock Seedance provider.
bool is_ark_content_generation_route(const MediaProviderRoute& route, bool is_video);
// An image route whose endpoint is a plain "generate" call of an image gateway.
bool is_image_generate_gateway_route(const MediaProviderRoute& route, bool is_video);

// "W:H" for a pair of numbers written with ":", "：", "/", "x", "X" or "×" between them, each
// above 0 and at most 32: a whole side as an integer, any other by format_ratio_component.
std::optional<std::string> parse_ratio_pair(std::string_view text);
// The number with 4 decimals, trailing "0"s and then a trailing "." removed (2.5, 1.7778).
std::string format_ratio_component(double value);
// The canonical path of an existing absolute local path (trimmed): "路径不能为空",
// "只支持打开本地绝对路径", else "本地路径不存在或无法访问(<path>): <system error>".
Result<std::string> canonicalize_existing_local_path(std::string_view path);

bool is_gemini_api_base_url(const std::optional<std::string_view>& base_url);
bool is_google_gemini_media_provider(bool is_video, std::string_view provider_id,
                                     const boost::json::value& provider_entry,
                                     const std::optional<std::string>& api_type);
bool is_openai_images_route(bool is_video, std::string_view provider_id,
                            const boost::json::value& provider_entry,
                            const std::optional<std::string>& api_type);
bool uses_responses_image_api(bool is_video, std::string_view provider_id, std::string_view model,
                              const boost::json::value& provider_entry,
                              const std::optional<std::string>& api_type);
bool is_ark_content_generation_route(bool is_video, std::string_view provider_id,
                                     std::string_view model,
                                     const boost::json::value& provider_entry,
                                     const std::optional<std::string>& api_type);
bool is_size_computing_image_route(std::string_view provider_id, std::string_view model,
                                   const boost::json::value& provider_entry,
                                   const std::optional<std::string>& api_type,
                                   std::string_view endpoint);
bool is_gemini_generate_content_route(const MediaProviderRoute& route, bool is_video);
bool is_responses_image_route(const MediaProviderRoute& route, bool is_video);
bool image_route_accepts_references(const MediaProviderRoute& route, bool is_video);
bool is_gpt_image_model(std::string_view model);
// A provider's model entry as a media model: its trimmed id when it declares the output and, for
// an image, names a GPT image model wherever the provider speaks the OpenAI image API (by the
// model's API type or the provider's "openai-image-thirdparty" api); else nothing.
std::optional<std::string> media_model_candidate(const boost::json::value& provider_entry,
                                                 const boost::json::value& model_entry,
                                                 bool is_video);

std::optional<std::string> image_size_for_aspect_ratio(std::string_view model,
                                                       std::string_view aspect_ratio);
std::optional<std::string> reduced_ratio_of_size(std::string_view size);
std::optional<std::string> normalize_media_aspect_ratio(bool is_video,
                                                        const std::optional<std::string>& text);

}  // namespace nuvra::commands::config
