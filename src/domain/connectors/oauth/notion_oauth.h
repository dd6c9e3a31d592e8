// Notion OAuth: the settings (direct with the app's own client, or through the product's
// Notion broker), the authorization URLs, the pending-session context, and the code exchange.
// Notion tokens are neither refreshed nor revoked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/fwd.hpp>

#include "domain/connectors/auth/auth_records.h"
#include "domain/connectors/oauth/broker_oauth.h"
#include "domain/connectors/oauth/oauth_http.h"

namespace nuvra::domain::connectors::oauth {

inline constexpr std::string_view kNotionOAuthCallbackPath = "/connections/notion/oauth/callback";
inline constexpr UrlSettingTexts kOAuthUrlSettingTexts{"{} 不能为空", "{} 无效: {}",
                                                       "{} 必须使用 http/https，当前为 {}"};

struct NotionDirectSettings {
  std::string connection_name = "default";
  std::string client_id;
  std::string client_secret;
};
struct NotionBrokerSettings {
  std::string connection_name = "default";
  std::string base_url;
  std::string start_url;
  std::string exchange_url;
};
struct NotionOAuthSettings {
  std::string redirect_uri;
  std::variant<NotionDirectSettings, NotionBrokerSettings> mode;
};

// A client id or secret of the configuration: a text (trimmed, not blank), or a reference
// {"source": "env", "id": <variable>} to an environment variable's content (as it is, not
// blank). Anything else is absent.
std::optional<std::string> read_config_secret_field(const boost::json::value& holder,
                                                    std::string_view key);

// The trimmed value; "<label> 不能为空", "<label> 无效: <error>",
// "<label> 必须使用 http/https，当前为 <scheme>".
Result<std::string> validate_oauth_url_setting(std::string_view value, std::string_view label);

// The Notion entry of the configuration (the first of its places that exists, when it holds
// anything meaningful); the broker mode for a managed start, the direct mode with the app's
// client (configuration, then NUVRA_NOTION_CLIENT_ID / _SECRET; both required) otherwise.
Result<NotionOAuthSettings> read_notion_oauth_settings(const boost::json::value& config,
                                                       std::string redirect_uri, bool managed);

// The Notion API base URL (NUVRA_ENDPOINT_NOTION_API).
std::string notion_api_base_url();

// Notion's own authorize address for the app's client id, and the broker's start address
// with the session's pairs after any the start URL has; "Notion OAuth pending session 缺少
// state nonce" and "Notion OAuth broker start URL 无效: <parser message>" (not absolute).
Result<std::string> notion_direct_authorize_url(const auth::ConnectionPendingOAuthSession& session,
                                                const NotionOAuthSettings& settings);
Result<std::string> notion_broker_start_url(const auth::ConnectionPendingOAuthSession& session,
                                            const NotionOAuthSettings& settings);
// The address of the settings' mode; kind 0 "Notion authorization URL is not available." on
// any failure, the detail dropped.
OAuthAdapterResult<std::string> notion_authorization_url(
    const auth::ConnectionPendingOAuthSession& session, const NotionOAuthSettings& settings);
boost::json::object notion_managed_pending_context(const NotionOAuthSettings& settings);

Result<OAuthHttpClient> build_notion_oauth_http_client();
// Kind 6 "Notion authorization could not be completed." on any failure.
OAuthAdapterResult<OAuthTokenGrant> exchange_notion_authorization_code(
    const NotionOAuthSettings& settings, const std::string& code,
    const auth::ConnectionPendingOAuthSession& session);
// Always kind 7.
OAuthAdapterResult<OAuthTokenGrant> refresh_notion_authorization();
// Always succeeds, without a request.
OAuthAdapterResult<void> revoke_notion_authorization();

// Reading of the two reply forms into a grant; errors are for logs only.
Result<OAuthTokenGrant> read_notion_direct_reply(std::string_view body,
                                                 const NotionDirectSettings& settings);
Result<OAuthTokenGrant> read_notion_broker_reply(std::string_view body,
                                                 const NotionBrokerSettings& settings);

}  // namespace nuvra::domain::connectors::oauth
