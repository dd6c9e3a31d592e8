// Feishu (and Lark) OAuth: the app of the Feishu channel configuration, the Open API base from
// its domain setting, and the token request at the Open API's token endpoint, whose reply may
// carry its members at the top level or inside "data".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/connectors/oauth/oauth_http.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::oauth {

struct FeishuAppCredentials {
  std::string account_id;
  std::string app_id;
  std::string app_secret;
  std::optional<std::string> domain;
};

// From "channels"."feishu": "Feishu channel configuration is missing.", "Feishu appId is
// missing.", "Feishu appSecret is missing.".
Result<FeishuAppCredentials> load_feishu_app_credentials(const boost::json::value& config);

// "lark" gives the Lark base, an http(s) address is used without trailing "/", anything else
// the Feishu base.
std::string feishu_open_api_base_url(const std::optional<std::string>& domain);

std::string describe_feishu_oauth_send_error(const utils::http_client::HttpFailure& failure);
std::string feishu_oauth_http_error(long status, std::string_view body);

Result<OAuthTokenGrant> feishu_oauth_token_request(
    const std::optional<std::string>& fallback_refresh, const boost::json::object& body,
    const FeishuAppCredentials& app);

}  // namespace nuvra::domain::connectors::oauth
