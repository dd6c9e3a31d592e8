// Which model, media and speech providers may be configured, and at which endpoints: a
// compiled-in policy and the checks that the provider and settings commands run on it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::config {

enum class ProviderPolicyKind { kManaged, kOfficial, kAggregator, kLocal, kOauth };

struct ProviderPolicyEntry {
  ProviderPolicyKind kind;
  std::vector<std::string> endpoints;
  // Each endpoint in normalized_endpoint_url's form (none where it has none), worked out once
  // with the policy: every configuration load compares the document's addresses with them.
  std::vector<std::optional<std::string>> normalized_endpoints;
};

// One provider of the compiled-in support policy as the document holds it: how it is reached
// ("managed", "oauth", "official", "aggregator" or "local") and its endpoints in order.
struct ProviderSupportRule {
  std::string kind;
  std::vector<std::string> endpoints;
};
NUVRA_RECORD(ProviderSupportRule, "Rule", field("kind", &T::kind),
             field("endpoints", &T::endpoints))

// The document read into its map from provider id (a repeated id keeps its last rule); a rule
// of another kind is "unknown provider support kind `<kind>` for `<id>`".
Result<std::map<std::string, ProviderPolicyEntry, std::less<>>> parse_provider_support_policy(
    std::string_view text);
// The compiled-in document.
std::string_view provider_support_policy_text();

// The policy entry of a provider id; nullptr when the policy does not list it.
const ProviderPolicyEntry* provider_policy_entry(std::string_view provider_id);

// A typed endpoint in the one form the policy compares: trimmed, absolute, no user name,
// password, query or fragment, lower-case scheme and host, no default port, no trailing "/".
std::optional<std::string> normalized_endpoint_url(std::string_view text);

// Whether `base_url` is an endpoint the policy allows for the provider: one of its endpoints;
// an http(s) address on this computer or a private network for local providers; any http(s)
// URL for a provider the policy does not list.
bool classify_provider_endpoint_url(std::string_view provider_id, std::string_view base_url);
// A host name on this computer or its network: "localhost", or one label of letters, digits and
// "-" (neither first nor last) under ".local"; letter case and a final "." do not count.
bool is_local_host_name(std::string_view host);

// True when NUVRA_ENABLE_DEV_MOCK_PROVIDERS or NUVRA_ENABLE_MOCK_PROVIDERS says 1/on/yes/true
// (media_offer_vocabulary.cc).
bool mock_providers_enabled();

// The text at "models", "providers", the provider id, "baseUrl" of the configuration, when each
// level is an object and the value a text.
std::optional<std::string_view> provider_base_url_from_config(const boost::json::value& document,
                                                              std::string_view provider_id);
// The policy's answer for a provider at an endpoint.
Status provider_endpoint_policy(const boost::json::value& document, std::string_view provider_id,
                                std::string_view base_url);
// The endpoint the configuration already names for the provider ("models", "providers", id,
// "baseUrl"), byte for byte, is kept; any other goes to the policy.
Status ensure_provider_endpoint_allowed(const boost::json::value& document,
                                        std::string_view provider_id, std::string_view endpoint);
Status check_provider_extra_fields(const boost::json::value* extra);
Status check_config_provider_changes(const boost::json::value& current,
                                     const boost::json::value& next);
bool provider_supported_by_policy(std::string_view provider_id);

}  // namespace nuvra::commands::config
