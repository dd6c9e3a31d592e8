// Images in MCP results: each one (at most three a result) is checked (media type, Base64,
// size, signature, header, dimensions, a bounded pixel decode), saved under
// `temp/mcp-images/<uuid>/<sha256>-<six random>.<ext>` and replaced in the result by a text item
// naming the file; one that fails a check is replaced by a text item saying why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace nuvra::domain::mcp {

inline constexpr std::size_t kMaxImagesPerResult = 3;
inline constexpr std::size_t kMaxImageBase64Chars = 5'333'336;
inline constexpr std::size_t kMaxImageBytes = 4'000'000;
inline constexpr std::uint32_t kMinImageSide = 64;
inline constexpr std::uint32_t kMaxImageSide = 8'192;
inline constexpr std::uint64_t kMaxImagePixels = 20'000'000;
inline constexpr std::uint64_t kImageHeaderMemory = 536'870'912;
inline constexpr std::uint64_t kImagePixelMemory = 100'663'296;

// Changes `result` in place; the saved paths in the order the images were found. Never fails.
std::vector<std::string> persist_mcp_result_images(boost::json::value& result);

// The format a file's first bytes say: "png", "jpeg", "webp", or none.
std::optional<std::string> sniff_image_format(std::string_view bytes);

}  // namespace nuvra::domain::mcp
