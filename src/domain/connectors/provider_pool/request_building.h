// Turning a request specification, the action's input and the connection's configuration and
// secrets into one HTTP request, and the one bounded exchange every provider-pool request goes
// through (attempts, one fixed pause, retries only where a repeat can pass, a hard body bound).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "domain/connectors/auth/auth_records.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"
#include "utils/error.h"
#include "utils/http_client/http_client.h"

namespace nuvra::domain::connectors::provider_pool {

using TextMap = std::map<std::string, std::string>;
using PageParameter = std::pair<std::string, std::string>;

// Members in key order; strings as they are, other values as compact JSON.
std::string render_input_placeholders(std::string_view template_text,
                                      const boost::json::value& input);
// Configuration placeholders must be safe segments; input values are percent-encoded so that
// each stays one path segment (a "../" in an input cannot walk the provider's API).
Result<std::string> build_provider_request_path(const ProviderRequestSpec& spec,
                                                const boost::json::value& input,
                                                const TextMap& connection_config,
                                                std::string_view display_name);
boost::json::value render_body_template(const boost::json::value& body_template,
                                        const boost::json::value& input);
std::uint8_t page_budget(const ProviderRequestSpec& spec);
std::optional<PageParameter> page_query_parameter(const ProviderRequestSpec& spec,
                                                  std::uint32_t page,
                                                  const std::optional<std::string>& cursor);
Result<std::string> build_provider_request_url(std::string_view base_url, std::string_view path,
                                               std::span<const NameValue> default_query,
                                               const boost::json::value& input,
                                               const std::optional<PageParameter>& page);
Status check_required_input_fields(const ProviderRequestSpec& spec, const boost::json::value& input,
                                   std::string_view display_name);
Result<std::string> parse_provider_method(std::string_view method, std::string_view action_id);
Result<std::string> require_access_token(const ConnectionActionRequest& request,
                                         const auth::ConnectionSecretValue* secret);
Result<utils::http_client::HttpRequest> build_provider_request(
    std::string_view method, const ProviderRequestSpec& spec, const std::string& url,
    std::string_view access_token, const TextMap& credential_values,
    const boost::json::value& input, std::string_view display_name);
std::string manifest_client_id_param(const boost::json::value& oauth);

// RFC 3986 unreserved characters kept (the dot only when asked), every other byte as %XX.
std::string percent_encode(std::string_view text, bool keep_dots);
// The value with each "'" doubled, as an OData string literal holds it.
std::string odata_quoted(std::string_view text);
// The percent-encoded form of one path segment.
std::string encode_path_segment(std::string_view text);
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

struct BoundedExchange {
  boost::json::value body;
  std::uint64_t body_length = 0;
  std::uint32_t attempts = 0;
  std::uint16_t status = 0;
};
std::string provider_http_error_code(long status);
Result<BoundedExchange> send_bounded_provider_request(
    std::uint64_t timeout_ms, std::string_view method, const std::string& url,
    const ProviderRequestSpec& spec, std::string_view access_token,
    const TextMap& credential_values, const boost::json::value& input,
    std::string_view display_name);

}  // namespace nuvra::domain::connectors::provider_pool
