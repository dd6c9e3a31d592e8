#include "domain/connectors/oauth/notion_token_envelope.h"

#include <fmt/format.h>

#include "domain/connectors/oauth/oauth_http.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::oauth {

std::string notion_token_http_error_text(long status, std::string_view body) {
  const std::string excerpt = provider_body_excerpt(body);
  const std::string status_text = http_status_text(status);
  if (excerpt.empty()) return fmt::format("Notion OAuth token 失败: HTTP {}", status_text);
  return fmt::format("Notion OAuth token 失败: HTTP {} {}", status_text, excerpt);
}

Result<NotionTokenEnvelope> read_notion_token_envelope(std::string_view body) {
  auto parsed = from_json_text<NotionTokenEnvelope>(body);
  if (!parsed) return fail("解析 Notion OAuth token 响应失败: {}", parsed.error().text());
  if (parsed->error && !parsed->error->empty()) {
    return fail("Notion OAuth token 返回错误 {}: {}", *parsed->error,
                parsed->error_description.value_or("unknown Notion OAuth error"));
  }
  if (!parsed->access_token || is_blank(*parsed->access_token))
    return fail("Notion OAuth token 响应缺少 access_token");
  return std::move(*parsed);
}

}  // namespace nuvra::domain::connectors::oauth
