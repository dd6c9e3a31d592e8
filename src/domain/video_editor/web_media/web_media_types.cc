// Web media recognition by magic numbers and the per-kind size limits.
#include "domain/video_editor/web_media/web_media_types.h"

#include <array>

#include <fmt/format.h>

namespace nuvra::domain::video_editor::web_media {

namespace {

// The views point at string literals, so copies of a row stay valid for the whole run. The first
// row doubles as the fallback of by_extension, so reordering the table changes that result.
constexpr std::array<WebMediaType, 12> kTypes = {{
    {"image", "png", "image/png"},
    {"image", "jpg", "image/jpeg"},
    {"image", "webp", "image/webp"},
    {"image", "gif", "image/gif"},
    {"audio", "mp3", "audio/mpeg"},
    {"audio", "wav", "audio/wav"},
    {"audio", "flac", "audio/flac"},
    {"audio", "ogg", "audio/ogg"},
    {"audio", "m4a", "audio/mp4"},
    {"video", "mp4", "video/mp4"},
    {"video", "webm", "video/webm"},
    {"video", "mov", "video/quicktime"},
}};

// An extension that is not in the table yields the png row rather than an error, so callers must
// pass one that is listed.
WebMediaType by_extension(std::string_view extension) {
  for (const auto& type : kTypes) {
    if (type.extension == extension) return type;
  }
  return kTypes[0];
}

bool starts(std::string_view bytes, std::string_view magic) { return bytes.starts_with(magic); }

}  // namespace

std::optional<WebMediaType> sniff_web_media_type(std::string_view b, std::string_view hint) {
  const std::size_t n = b.size();
  // Plain char may be signed, in which case a 0xFF byte would compare as -1 and miss the tests
  // below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (n >= 8 && starts(b, std::string_view("\x89PNG\r\n\x1a\n", 8))) return by_extension("png");
  if (n <= 1) return std::nullopt;
  // Two bytes can only show an MPEG audio frame sync, which is eleven set bits: 0xFF followed by a
  // byte of at least 0xE0. The checks after this may rely on three bytes being there.
  if (n == 2) {
    if (byte(0) == 0xFF && byte(1) >= 0xE0) return by_extension("mp3");
    return std::nullopt;
  }
  if (starts(b, "\xFF\xD8\xFF")) return by_extension("jpg");
  if (n >= 6 && (starts(b, "GIF87a") || starts(b, "GIF89a"))) return by_extension("gif");
  // RIFF is a shared container whose form type sits at offset 8, after the four size bytes.
  // Another form, such as AVI, is refused at once.
  if (n >= 12 && starts(b, "RIFF")) {
    const std::string_view form = b.substr(8, 4);
    if (form == "WAVE") return by_extension("wav");
    if (form == "WEBP") return by_extension("webp");
    return std::nullopt;
  }
  if (n >= 4 && starts(b, "fLaC")) return by_extension("flac");
  if (n >= 4 && starts(b, "OggS")) return by_extension("ogg");
  // An MP3 may open with an ID3 tag instead of a frame, so both beginnings are recognised.
  if (starts(b, "ID3")) return by_extension("mp3");
  if (byte(0) == 0xFF && byte(1) >= 0xE0) return by_extension("mp3");
  if (n >= 4 && starts(b, "\x1A\x45\xDF\xA3")) return by_extension("webm");
  // ISO media files start with a box size, so the ftyp mark is at offset 4 and the major brand at
  // 8. Brands are padded with spaces to four characters. A general brand such as "isom" becomes
  // m4a with the hint "audio/mp4", and mp4 with "video/mp4" or no hint.
  if (n >= 12 && !starts(b, "RIFF") && b.substr(4, 4) == "ftyp") {
    const std::string_view brand = b.substr(8, 4);
    if (brand == "qt  ") return by_extension("mov");
    if (brand == "M4A " || brand == "M4B ") return by_extension("m4a");
    return hint.starts_with("audio/") ? by_extension("m4a") : by_extension("mp4");
  }
  return std::nullopt;
}

std::optional<WebMediaType> web_media_type_for_extension(std::string_view extension) {
  for (std::size_t i = 0; i + 1 < kTypes.size(); ++i) {
    if (kTypes[i].extension == extension) return kTypes[i];
  }
  return std::nullopt;
}

// Both values must match exactly, so "audio/mp4" with kind "video" gives nothing, and neither does
// a MIME type carrying parameters or capitals.
std::optional<WebMediaType> web_media_type_for_mime(std::string_view mime_type,
                                                    std::string_view kind) {
  for (const auto& type : kTypes) {
    if (type.mime_type == mime_type && type.kind == kind) return type;
  }
  return std::nullopt;
}

// The limits are 30, 60 and 300 MiB in bytes. A kind other than image or audio gets the video
// limit.
std::uint64_t web_media_size_limit(std::string_view kind) {
  if (kind == "image") return 31'457'280;
  if (kind == "audio") return 62'914'560;
  return 314'572'800;
}

// The number comes from the limit itself, so the two cannot drift apart. The division is exact
// only while limits are whole MiB.
std::string web_media_too_large_error(std::string_view kind) {
  return fmt::format("video_web_media_too_large: {} files are limited to {} MB", kind,
                     web_media_size_limit(kind) / 1'048'576);
}

}  // namespace nuvra::domain::video_editor::web_media
