// Media a provider hands back as text (a base64 payload or a data URI) turned into bytes and
// a MIME type, and bytes written back as a data URI.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::commands::capability_runtime {

// About 512 MiB of decoded bytes; a longer text is refused before it is even trimmed.
inline constexpr std::uint64_t kMaxMediaContentTextBytes = 715828907;

struct DecodedMediaContent {
  std::string bytes;
  std::string mime_type;
};

// A "data:" URI (MIME type before the first ";" or the comma) or a bare base64 payload typed
// by `mime_type`; "video/mp4" or "image/png" when no type is given.
Result<DecodedMediaContent> decode_media_payload(bool is_video,
                                                 const std::optional<std::string>& mime_type,
                                                 std::string_view content);

// decode_media_payload as the blocking task "media_content_decode"; `done` gets its result.
void decode_media_content(std::string content, std::optional<std::string> mime_type,
                          bool is_video,
                          std::function<void(Result<DecodedMediaContent>)> done);

// "data:" + type + ";base64," + standard base64 of the bytes.
std::string media_data_uri(std::string_view bytes, std::string_view mime_type);

}  // namespace nuvra::commands::capability_runtime
