/*
 * Turns the text of a token reply into a typed envelope or a failure text. Both readers check in
 * the same order: the reply must parse, then report no error, then hold a token that is not blank,
 * so a reported error wins even beside a token. The direct reader quotes the provider's error and
 * the parser's cause, while the broker reader answers in fixed sentences and first unwraps an
 * optional "data" object.
 */
#include "domain/connectors/oauth/notion_token_envelope.h"

#include <fmt/format.h>

#include "domain/connectors/oauth/oauth_http.h"
#include "utils/json_reader.h"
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
  // An empty "error" text counts as no error, so {"error":"","access_token":"  "} goes on to fail
  // as a missing token.
  if (parsed->error && !parsed->error->empty()) {
    return fail("Notion OAuth token 返回错误 {}: {}", *parsed->error,
                parsed->error_description.value_or("unknown Notion OAuth error"));
  }
  if (!parsed->access_token || is_blank(*parsed->access_token))
    return fail("Notion OAuth token 响应缺少 access_token");
  return std::move(*parsed);
}

namespace {
struct BrokerReplyData {
  std::optional<RawJson> data;
};
NUVRA_RECORD(BrokerReplyData, "BrokerReplyData", field("data", &T::data))
}  // namespace

Result<NotionBrokerTokenEnvelope> read_notion_broker_token_envelope(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return fail("reply is not JSON");
  std::string_view envelope = body;
  // Declared out here because envelope becomes a view into it and is still read after the block
  // ends.
  std::string data_text;
  if (const boost::json::object* top = parsed->if_object()) {
    // Only a non-zero integer refuses; an absent code passes.
    if (const boost::json::value* code = top->if_contains("code");
        code && ((code->is_int64() && code->as_int64() != 0) ||
                 (code->is_uint64() && code->as_uint64() != 0))) {
      return fail("broker code is not 0");
    }
    if (const boost::json::value* data = top->if_contains("data"); data && data->is_object()) {
      // Reads the whole body again for the raw text of "data", so the strict reader below sees it
      // unaltered.
      auto wrapper = from_json_text<BrokerReplyData>(body);
      if (!wrapper || !wrapper->data) return fail("broker reply does not read");
      data_text = std::move(wrapper->data->text);
      envelope = data_text;
    }
  }
  auto answer = from_json_text<NotionBrokerTokenEnvelope>(envelope);
  // The reader's text could quote a token sent under the wrong type.
  if (!answer) return fail("broker reply does not read");
  if (answer->error && !answer->error->empty()) return fail("broker refused the exchange");
  if (!answer->access_token || is_blank(*answer->access_token)) {
    return fail("access token missing");
  }
  return std::move(*answer);
}

}  // namespace nuvra::domain::connectors::oauth
