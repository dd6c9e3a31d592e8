// The image intake the visual comparison and the page playtest share: data URLs of PNG, JPEG
// and WebP pictures decoded into 8-bit RGBA within fixed limits, the run identifier check, the
// link check below a root, and where a chat run's analysis files go.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/image_codec/rgba_codec.h"

namespace nuvra::commands::page_playtest {

inline constexpr std::size_t kDataUrlLimit = 35'651'584;
inline constexpr std::uint32_t kMinImageSide = 8;
inline constexpr std::uint32_t kMaxImageSide = 12'000;
inline constexpr std::size_t kDecodeMemoryLimit = 512u * 1024 * 1024;

using image_codec::RgbaImage;

// "visual_compare_image_too_large" or "visual_compare_render_unreadable".
Result<std::vector<std::uint8_t>> decode_image_data_url(std::string_view text);
// The picture as 8-bit RGBA; `error_code` for anything undecodable or out of the size limits.
Result<RgbaImage> decode_checked_image(const std::vector<std::uint8_t>& bytes,
                                       std::string_view error_code);
using image_codec::encode_png;

// 1 to 128 of ASCII letters, digits, "-" and "_"; else "visual_compare_chat_unavailable".
Status validate_visual_compare_run_id(std::string_view run_id);
// A symbolic link between `path` and `root` (root excluded): "visual_compare_write_failed".
Status ensure_no_link_below_root(const std::filesystem::path& root,
                                 const std::filesystem::path& path);

struct AnalysisRunLocation {
  std::filesystem::path analysis_path;  // <session folder>/analysis/<run id>
  std::filesystem::path workspace_root;
  std::filesystem::path session_root;  // two levels above the session folder
  std::optional<std::string> project_id;
};

// The chat run of that session and where its analysis files go: "analysis_run_location_failed"
// when the session, the run or their folders cannot be found.
Result<AnalysisRunLocation> resolve_analysis_run_location(std::string_view session_id,
                                                          std::string_view run_id);

}  // namespace nuvra::commands::page_playtest
