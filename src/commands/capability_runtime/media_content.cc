// Media content decoding.
#include "commands/capability_runtime/media_content.h"

#include "utils/blocking.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime {

Result<DecodedMediaContent> decode_media_payload(bool is_video,
                                                 const std::optional<std::string>& mime_type,
                                                 std::string_view content) {
  // The limit applies to the raw text, so surrounding blanks and a data URI header count too, and
  // a text of exactly the limit is refused.
  if (content.size() >= kMaxMediaContentTextBytes) return fail("media_content_too_large");
  const std::string_view fallback = is_video ? "video/mp4" : "image/png";
  const std::string_view text = trim(content);
  std::string type;
  std::string_view payload;
  if (text.size() > 4 && text.starts_with("data:")) {
    const std::string_view rest = text.substr(5);
    const std::size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return fail("媒体 data URI 格式不完整");
    // For "data:image/webp;base64,AAAA" the semicolon is at 10 and the comma at 17, so the type is
    // "image/webp". Without a semicolon find returns npos, the largest value, and min picks the
    // comma. An empty header takes the fallback; the mime_type argument is not consulted for a
    // data URI.
    const std::string_view header = rest.substr(0, std::min(comma, rest.find(';')));
    type = header.empty() ? std::string(fallback) : std::string(header);
    payload = rest.substr(comma + 1);
  } else {
    // A blank type counts as none, but a usable one is kept as given, untrimmed.
    type = mime_type && !trim(*mime_type).empty() ? *mime_type : std::string(fallback);
    payload = text;
  }
  Result<std::string> bytes = base64_decode(payload);
  if (!bytes) return fail("解析媒体 base64 失败: {}", bytes.error().text());
  return DecodedMediaContent{std::move(*bytes), std::move(type)};
}

void decode_media_content(std::string content, std::optional<std::string> mime_type,
                          bool is_video, std::function<void(Result<DecodedMediaContent>)> done) {
  // The work owns its strings by move, because decode_media_payload only views the content and the
  // caller's copies may be gone by the time it runs.
  run_blocking(
      "media_content_decode",
      [content = std::move(content), mime_type = std::move(mime_type), is_video] {
        return decode_media_payload(is_video, mime_type, content);
      },
      [done = std::move(done)](Result<DecodedMediaContent> result) { done(std::move(result)); });
}

std::string media_data_uri(std::string_view bytes, std::string_view mime_type) {
  std::string out = "data:";
  out += mime_type;
  out += ";base64,";
  out += base64_encode(bytes);
  return out;
}

}  // namespace nuvra::commands::capability_runtime
