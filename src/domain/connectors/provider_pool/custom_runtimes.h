// The custom runtimes of providers whose APIs need more than one templated request: the
// dispatch by executor id, the outcome most of them end with, and each runtime's own pieces
// (Slack's scope check, Docker Hub's token exchange, Mailchimp's data-centre origin, Monday's
// GraphQL errors, Trello's key and token, S3 SigV4, MongoDB Atlas Digest, Coinbase's JWT).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"
#include "utils/error.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::provider_pool {

// What a custom runtime gets of the execution; borrowed for the call.
struct CustomRuntimeCall {
  std::string_view executor_id;
  std::uint64_t timeout_ms = 1000;
  std::string base_url;
  std::string path;  // rendered from the template, the configuration and the input
  const ConnectionActionRequest* request = nullptr;
  const boost::json::value* input = nullptr;
  const ProviderRequestSpec* spec = nullptr;
  const auth::LoadedConnectionAuth* credentials = nullptr;
  // The execution's resolved token: the access token, or an API-key connection's key.
  std::string_view token;
};
Result<ProviderPoolActionResult> dispatch_provider_pool_custom_runtime(
    const CustomRuntimeCall& call);

struct CustomRuntimeResponse {
  boost::json::value body;
  std::uint64_t body_length = 0;
  std::uint32_t attempts = 1;
  std::uint32_t request_count = 1;
  std::uint16_t status = 0;
};
ProviderPoolActionResult build_custom_runtime_outcome(const CustomRuntimeCall& call,
                                                      const CustomRuntimeResponse& response,
                                                      std::string_view executor_mode);
Result<std::string> require_credential_field(const CustomRuntimeCall& call, std::string_view key);

Status check_slack_search_scope(const auth::ConnectionAuthSnapshot& snapshot);
std::optional<std::string> read_token_envelope(const boost::json::value& value);
Status validate_mailchimp_origin(std::string_view base_url);
Result<std::string> build_mailchimp_authorization(std::string_view api_key);
Result<std::string> build_trello_authorization(std::string_view api_key,
                                               std::string_view api_token);
bool has_graphql_errors(const boost::json::value& value);

bool is_valid_aws_region(std::string_view text);
std::string hmac_sha256(std::string_view key, std::string_view message);
struct SignedS3Headers {
  std::string host;
  std::string payload_hash;
  std::string request_time;
  std::string authorization;
};
Result<SignedS3Headers> sign_s3_request(std::string_view method, std::string_view url,
                                        std::string_view region, std::string_view access_key_id,
                                        std::string_view secret_access_key,
                                        const std::optional<std::string>& session_token,
                                        Timestamp signing_time);
Result<boost::json::value> parse_s3_listing(std::string_view action_ref, std::string_view body,
                                            const boost::json::value& input);

std::string quote_digest_value(std::string_view text);
Result<std::string> build_digest_authorization(std::string_view user, std::string_view password,
                                               std::string_view method, std::string_view uri,
                                               std::string_view header,
                                               std::string_view client_nonce);

Result<std::string> sign_coinbase_request_jwt(std::string_view key_name,
                                              std::string_view private_key, std::string_view method,
                                              std::string_view host, std::string_view path,
                                              std::int64_t issued_at, std::string_view nonce);

// Pinterest: its API origin, web origin and image CDN domain (NUVRA_ENDPOINT_PINTEREST_API,
// _WEB and _IMAGES override them); the one failure text; bookmarks, thumbnails and pages.
std::string pinterest_api_origin();
std::string pinterest_web_origin();
std::string pinterest_image_domain();
std::string pinterest_error(std::string_view code);
Result<std::optional<std::string>> validate_pinterest_bookmark(const boost::json::value* value);
std::optional<std::string> validate_pinterest_thumbnail_url(const boost::json::value* value);
Result<std::pair<std::string, std::string>> build_pinterest_request_url(
    std::string_view action_ref, const boost::json::value& input);
Result<boost::json::object> map_pinterest_page(const boost::json::value& response,
                                               std::string_view kind);

// 16 random bytes with the version-4 UUID bits set, as 32 lower-case hex characters.
std::string random_v4_hex();

// Docker Hub's token endpoint (NUVRA_ENDPOINT_DOCKER_HUB_AUTH overrides it).
std::string docker_hub_token_endpoint();

}  // namespace nuvra::domain::connectors::provider_pool
