// The answer of Notion's OAuth token endpoint: its strict record (every field optional, typed,
// no duplicates, the array form too) and the texts a token exchange fails with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::oauth {

struct NotionPersonEnvelope {
  std::optional<std::string> email;
};
NUVRA_RECORD(NotionPersonEnvelope, "NotionPersonEnvelope", field("email", &T::email).defaulted())

struct NotionOwnerUserEnvelope {
  std::optional<std::string> id;
  std::optional<NotionPersonEnvelope> person;
};
NUVRA_RECORD(NotionOwnerUserEnvelope, "NotionOwnerUserEnvelope", field("id", &T::id).defaulted(),
             field("person", &T::person).defaulted())

struct NotionOwnerEnvelope {
  std::optional<std::string> type;
  std::optional<NotionOwnerUserEnvelope> user;
};
NUVRA_RECORD(NotionOwnerEnvelope, "NotionOwnerEnvelope", field("type", &T::type).defaulted(),
             field("user", &T::user).defaulted())

struct NotionTokenEnvelope {
  std::optional<std::string> access_token;
  std::optional<std::string> token_type;
  std::optional<std::string> bot_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> workspace_name;
  std::optional<std::string> workspace_icon;
  std::optional<NotionOwnerEnvelope> owner;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};
NUVRA_RECORD(NotionTokenEnvelope, "NotionTokenEnvelope",
             field("access_token", &T::access_token).defaulted(),
             field("token_type", &T::token_type).defaulted(),
             field("bot_id", &T::bot_id).defaulted(),
             field("workspace_id", &T::workspace_id).defaulted(),
             field("workspace_name", &T::workspace_name).defaulted(),
             field("workspace_icon", &T::workspace_icon).defaulted(),
             field("owner", &T::owner).defaulted(), field("error", &T::error).defaulted(),
             field("error_description", &T::error_description).defaulted())

// The product broker's answer for a Notion connection: every field may be missing or null, each
// under its camelCase key or its snake_case one (both in one object is a duplicate).
struct NotionBrokerTokenEnvelope {
  std::optional<std::string> access_token;
  std::optional<std::string> token_type;
  std::optional<std::string> bot_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> workspace_name;
  std::optional<std::string> workspace_icon;
  std::optional<std::string> owner_user_id;
  std::optional<std::string> owner_user_email;
  std::optional<std::string> account_label;
  std::optional<std::string> account_email;
  std::optional<std::string> base_url;
  std::optional<NotionOwnerEnvelope> owner;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
  std::optional<std::string> message;
};
NUVRA_RECORD(NotionBrokerTokenEnvelope, "NotionBrokerTokenEnvelope",
             field("accessToken", &T::access_token).alias("access_token"),
             field("tokenType", &T::token_type).alias("token_type"),
             field("botId", &T::bot_id).alias("bot_id"),
             field("workspaceId", &T::workspace_id).alias("workspace_id"),
             field("workspaceName", &T::workspace_name).alias("workspace_name"),
             field("workspaceIcon", &T::workspace_icon).alias("workspace_icon"),
             field("ownerUserId", &T::owner_user_id).alias("owner_user_id"),
             field("ownerUserEmail", &T::owner_user_email).alias("owner_user_email"),
             field("accountLabel", &T::account_label).alias("account_label"),
             field("accountEmail", &T::account_email).alias("account_email"),
             field("baseUrl", &T::base_url).alias("base_url"), field("owner", &T::owner),
             field("error", &T::error),
             field("errorDescription", &T::error_description).alias("error_description"),
             field("message", &T::message))

// The broker's reply: the envelope itself, or {"code": 0, "data": <envelope>}. A code other
// than 0, a reported error, a blank token or an envelope that does not read fail; the texts
// never carry a value of the reply.
Result<NotionBrokerTokenEnvelope> read_notion_broker_token_envelope(std::string_view body);

// "Notion OAuth token 失败: HTTP <status> <reason>", and the trimmed start of the body when
// there is one.
std::string notion_token_http_error_text(long status, std::string_view body);

// A 2xx body: "解析 Notion OAuth token 响应失败: <cause>" when it does not read,
// "Notion OAuth token 返回错误 <error>: <description>" when it reports an error, and
// "Notion OAuth token 响应缺少 access_token" when the token is blank.
Result<NotionTokenEnvelope> read_notion_token_envelope(std::string_view body);

}  // namespace nuvra::domain::connectors::oauth
