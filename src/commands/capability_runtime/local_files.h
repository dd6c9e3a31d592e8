// Local files the interface shows by absolute path: opening and revealing them, opening a
// deliverable, saving a copy elsewhere, and small text and image previews. Every body is
// blocking file-system or process work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::capability_runtime {

inline constexpr std::uint64_t kTextPreviewBytes = 262144;
inline constexpr std::uint64_t kHtmlPreviewBytes = 100663296;
inline constexpr std::uint64_t kImagePreviewBytes = 12582912;

Result<std::filesystem::path> canonicalize_existing_local_path(std::string_view raw);
Result<std::filesystem::path> resolve_deliverable_file(std::string_view raw);
std::uint64_t text_preview_size_limit(const std::filesystem::path& path);
std::string safe_output_file_name(const std::optional<std::string>& requested,
                                  std::string_view fallback);

// The declared type when it is an image type, else the type of the path's extension.
std::optional<std::string> image_preview_mime_type(const std::filesystem::path& path,
                                                   const std::optional<std::string>& declared);

Status open_local_path(std::string_view path);
Status reveal_local_path(std::string_view path);
Status open_deliverable_file(std::string_view path);
// The programs the deliverable's type can be opened with, and opening it with one of them.
Result<OrderedJson> list_deliverable_open_apps(std::string_view path);
Status open_deliverable_file_with(std::string_view path, std::string_view app_path);
// Copies through a temporary file beside the destination and a rename, so a copy that fails
// midway leaves an older destination whole; the source itself under another name is left
// alone.
Status copy_local_file_to_path(std::string_view source_path, std::string_view destination_path);
// None for what the interface shows without a preview (blank, relative, missing, outside the
// allowed folders, a folder, too large, not an image).
Result<std::optional<std::string>> read_local_text_preview(std::string_view path);
Result<std::optional<std::string>> read_local_image_preview_data_url(
    std::string_view path, const std::optional<std::string>& mime_type);

}  // namespace nuvra::commands::capability_runtime
