// Google OAuth: the client of a connection (the user's own from the configuration, or the
// product's managed native app), the token request at Google's token endpoint with the Gmail
// profile read that follows it, the refresh form, and Google's scope rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/auth/auth_records.h"
#include "domain/connectors/oauth/oauth_http.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::oauth {

struct GoogleOAuthClient {
  std::string account_id = "default";
  std::string client_id;
  std::optional<std::string> client_secret;
};

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// documents.readonly and spreadsheets.readonly, in this order.
std::vector<std::string> default_google_scopes();
// Split at white space, empty pieces dropped, sorted by bytes, repeats removed.
std::vector<std::string> parse_google_scopes(std::string_view text);
// Every entry split the same way; the defaults when nothing remains; sorted, repeats removed.
std::vector<std::string> google_fallback_scopes(const std::vector<std::string>& scopes);
// The full mail scope, gmail.modify or gmail.readonly.
bool has_gmail_scope(const std::vector<std::string>& scopes);
// "emailAddress" when it is a plausible single address under 255 bytes.
std::optional<std::string> gmail_profile_email(const boost::json::value& profile);

std::string google_oauth_http_error(long status, std::string_view body);
std::string describe_google_oauth_send_error(const utils::http_client::HttpFailure& failure);

// The form posted to Google's token endpoint; the access token read, the refresh token kept
// (or the fallback), scopes from the reply or the fallbacks, and the Gmail address when a
// Gmail scope was granted (its failure never fails the request).
Result<OAuthTokenGrant> google_oauth_token_request(
    const FormPairs& form, const std::optional<std::string>& fallback_refresh,
    const GoogleOAuthClient& client, const std::vector<std::string>& fallback_scopes);
Result<OAuthTokenGrant> refresh_google_oauth_token(std::string_view refresh_token,
                                                   const GoogleOAuthClient& client,
                                                   const std::vector<std::string>& fallback_scopes);

// The user's own client: explicit values first, then the stored secret's client, then the
// configuration's Google section.
Result<GoogleOAuthClient> resolve_google_oauth_client(
    const boost::json::value& config, const std::optional<std::string>& client_id,
    const std::optional<std::string>& client_secret,
    const std::optional<auth::ConnectionSecretValue>& stored);

}  // namespace nuvra::domain::connectors::oauth
