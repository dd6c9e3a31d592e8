// The prompt graphs ComfyUI runs (node id text -> {"class_type", "inputs"}, a link is
// [node id, output]): the SDXL, moss, MiniMax H3, Qwen-Image-Edit, image-to-image, Wan 2.2,
// finishing and imported-workflow graphs, with the request checks, sizes and seeds they need.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_types.h"
#include "commands/config/media_records.h"
#include "commands/config/media_route_kinds.h"

namespace nuvra::commands::capability_runtime::comfyui {

inline constexpr std::string_view kQwenImageEditRecipe = "qwen_image_edit_2509_v1";
inline constexpr std::string_view kWan22Recipe = "wan22_ti2v_5b_v1";
inline constexpr std::string_view kMiniMaxH3T2vRecipe = "minimax_h3_t2v_v1";
inline constexpr std::string_view kMiniMaxH3R2vRecipe = "minimax_h3_r2v_v1";
inline constexpr std::string_view kUserWorkflowRecipe = "user_workflow_v1";

// Graph pieces.
boost::json::array graph_link(std::string_view node, std::int64_t output);
boost::json::object graph_node(std::string_view class_type, boost::json::object inputs);
// Sets the input when the graph has that node as an object with an "inputs" object.
void set_graph_node_input(boost::json::object& graph, std::string_view node, std::string_view input,
                          boost::json::value value);

bool is_minimax_h3_recipe(const std::optional<config::ComfyUiModelSpec>& recipe);
bool is_comfyui_video_recipe(const std::optional<config::ComfyUiModelSpec>& recipe);

// The most reference images the local model takes.
std::uint32_t comfyui_model_max_reference_images(std::string_view model_id);

// Seeds: the request's, else FNV-1a of the key from 0x14650fb0739d0383, modulo 10^12.
std::uint64_t comfyui_default_seed(std::string_view key);
std::uint64_t comfyui_seed(const ComfyUiRequest& request, std::string_view key);

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};
std::optional<PixelSize> parse_size_text(std::string_view text);
PixelSize comfyui_output_dimensions(const config::MediaProviderRoute& route);
PixelSize minimax_h3_frame_size(const config::MediaProviderRoute& route);

// Reference images before an image graph is built.
std::expected<void, ComfyUiError> check_comfyui_reference_image_count(
    const config::MediaProviderRoute& route, std::size_t count);
// Inline data (a data URL or bare base64) of a PNG, JPEG, WebP, GIF, BMP or TIFF picture.
std::expected<std::string, ComfyUiError> decode_comfyui_reference_image(std::string_view data);
// PNG, JPEG, WebP, GIF, BMP and TIFF by their first bytes ("image/png", ...).
std::optional<std::string> sniff_image_mime(std::string_view bytes);

boost::json::object build_comfyui_image_input_graph(const config::ComfyUiModelSpec& recipe,
                                                    std::string_view prompt,
                                                    const std::vector<std::string>& names,
                                                    std::uint64_t seed);
// Turns the SDXL text-to-image graph into image-to-image from one uploaded picture.
void add_comfyui_img2img_inputs(boost::json::value& graph, std::string_view name,
                                std::uint32_t width, std::uint32_t height);

// MiniMax H3.
enum class H3Mode { kTextToVideo, kFirstFrame, kReference };
struct H3Plan {
  H3Mode mode = H3Mode::kTextToVideo;
  std::optional<std::size_t> first_frame;  // indices into the media inputs
  std::optional<std::size_t> reference_video;
  std::optional<std::size_t> reference_image;
};
std::expected<H3Plan, ComfyUiError> check_minimax_h3_request(
    const config::MediaProviderRoute& route, const ComfyUiRequest& request,
    const std::vector<ComfyUiMediaInput>& inputs);
boost::json::object build_minimax_h3_graph(const config::ComfyUiModelSpec& recipe,
                                           const config::MediaProviderRoute& route,
                                           std::string_view prompt, std::uint64_t seed);

// Wan 2.2: the index of the first-frame input, or none for text to video.
std::expected<std::optional<std::size_t>, ComfyUiError> check_comfyui_wan22_request(
    const config::MediaProviderRoute& route, const ComfyUiRequest& request,
    const std::vector<ComfyUiMediaInput>& inputs);
boost::json::object build_comfyui_wan22_graph(const config::ComfyUiModelSpec& recipe,
                                              const config::MediaProviderRoute& route,
                                              const ComfyUiRequest& request,
                                              std::string_view prompt, std::uint64_t seed,
                                              const std::optional<std::string>& first_frame);

// Finishing.
std::uint32_t upscale_factor_from_model_file(std::string_view model_file);
PixelSize fit_even_dimensions(std::uint32_t width, std::uint32_t height, std::uint32_t longest);
std::optional<double> parse_frame_rate_text(const boost::json::value& value);
boost::json::object build_comfyui_finishing_graph(config::FinishingProfile kind,
                                                  std::string_view model_file,
                                                  std::string_view input_name,
                                                  const std::optional<PixelSize>& output_size,
                                                  double frame_rate);

// Imported workflows.
struct UserWorkflowValues {
  std::string prompt;
  std::optional<std::string> negative_prompt;
  std::vector<std::string> image_names;
  std::uint64_t seed = 0;
  std::optional<PixelSize> size;
};
void apply_user_workflow_inputs(boost::json::object& graph, const config::Slots& slots,
                                const UserWorkflowValues& values);

// The graph of a route for a request before any input is uploaded (finishing routes get the
// "<input>" placeholder at 24 frames per second).
boost::json::object build_comfyui_prompt_graph(const config::MediaProviderRoute& route,
                                               std::string_view prompt,
                                               const ComfyUiRequest& request,
                                               std::string_view seed_key);

}  // namespace nuvra::commands::capability_runtime::comfyui
