// The media types a project's "Artifacts/web" folder accepts, recognised by their first bytes,
// and the size limit of each kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::domain::video_editor::web_media {

struct WebMediaType {
  std::string_view kind;       // "image", "audio" or "video"
  std::string_view extension;  // without the dot
  std::string_view mime_type;
  friend bool operator==(const WebMediaType&, const WebMediaType&) = default;
};

// At most 64 head bytes; `hint` is a lower-case MIME type or prefix ("audio/" turns an
// ISO media file of another brand into m4a).
std::optional<WebMediaType> sniff_web_media_type(std::string_view head, std::string_view hint);
std::optional<WebMediaType> web_media_type_for_extension(std::string_view extension);
// The row of the twelve-row table with this MIME type and kind.
std::optional<WebMediaType> web_media_type_for_mime(std::string_view mime_type, std::string_view kind);
std::uint64_t web_media_size_limit(std::string_view kind);
// "video_web_media_too_large: <kind> files are limited to <MiB> MB".
std::string web_media_too_large_error(std::string_view kind);

}  // namespace nuvra::domain::video_editor::web_media
