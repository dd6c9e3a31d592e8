// A generated provider-pool connector as constant data, and the one routine that appends its
// catalog record (with the provider manifest) and, for an action-ready provider, its app
// connection and resource handles. Every letter writes its providers as these rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/provider_pool/provider_pool_types.h"

namespace nuvra::domain::connectors::provider_pool::generated {

struct GeneratedAction {
  std::string_view capability_id;  // "lead.list"
  std::string_view title;
  std::string_view input_kind;
  std::string_view output_kind;
};

struct GeneratedResourceKind {
  std::string_view kind;
  std::string_view title;
};

struct GeneratedVariant {
  std::string_view id;
  std::string_view display_name;
};

// One member of "connectionConfig" or "credentialFields".
struct GeneratedField {
  std::string_view key;
  std::string_view type;
  std::string_view title;
  std::string_view description;
  std::optional<std::string_view> default_value;  // never on a credential field
  std::optional<std::string_view> example;
  std::uint32_t order = 1;
  bool secret = false;
  std::string_view doc_section;
  bool optional = false;
};

// A text member of an OAuth provider's "auth"."oauth" object, or a list of texts.
struct GeneratedOAuthMember {
  std::string_view key;
  std::optional<std::string_view> text;
  std::span<const std::string_view> texts;
  std::optional<bool> flag;
};

struct GeneratedProvider {
  std::string_view id;
  std::string_view display_name;
  std::string_view category;
  std::string_view auth_type = "api_key";
  std::span<const GeneratedAction> actions;
  std::span<const GeneratedResourceKind> resource_kinds;
  std::string_view manifest_version = "0.1.0";
  std::span<const std::string_view> aliases;
  std::span<const GeneratedVariant> variants;
  std::string_view docs_connect;
  std::string_view setup_guide_url;
  std::optional<std::string_view> official_base_url;
  std::string_view brand_color;
  std::string_view pack_tier = "commercial_readonly_expansion_v2";
  std::string_view provider_pack = "nuvra_common_apps_v2";
  std::string_view website_url;
  std::string_view icon_url;
  std::string_view favicon_url;
  std::string_view local_asset;
  std::string_view auth_label;
  std::span<const GeneratedOAuthMember> oauth;  // "auth"."oauth", for "oauth2" providers
  std::string_view delivery_mode = "api_credential";
  std::span<const GeneratedField> connection_config;
  std::span<const GeneratedField> credential_fields;
  bool action_ready = false;
  std::string_view blocker_code = "provider_custom_executor_unavailable";
  std::string_view manifest_fingerprint;
};

// The first folder of every "generatedFrom" entry.
inline constexpr std::string_view kGeneratedSourceRoot = "nuvra-desktop";
// The one note every generated provider carries.
inline constexpr std::string_view kGeneratedConnectorNote =
    "Generated Nuvra provider-pool connector; the open-source Activepieces pieces served as a "
    "reference only, no code of theirs is included.";

// A fresh manifest of the provider; each call builds a new, equal value.
boost::json::object build_generated_provider_manifest(const GeneratedProvider& provider);
// Appends the provider's record and, when it is action-ready, its app connection and one
// resource handle per resource kind, each with a manifest of its own.
void build_generated_provider(catalog::ConnectorCatalogContribution& catalog,
                              const GeneratedProvider& provider);

// The request values every generated action shares: its one path is also its one proxy pattern,
// its method its one proxy method, and without a base URL of its own it needs the connection's.
constexpr ProviderRequestSpec request_spec(std::string_view action_ref,
                                           std::optional<std::string_view> base_url,
                                           const std::string_view (&path)[1],
                                           const std::string_view (&method)[1]) {
  ProviderRequestSpec s;
  s.action_ref = action_ref;
  s.base_url = base_url;
  s.requires_connection_base_url = !base_url.has_value();
  s.path_template = path[0];
  s.proxy_endpoint_patterns = path;
  s.method = method[0];
  s.proxy_methods = method;
  s.timeout_ms = 20000;
  s.retry_backoff_ms = 250;
  s.response_byte_limit = 65536;
  s.page_size = 0;
  s.first_page = 1;
  s.max_attempts = 2;
  s.max_pages = 1;
  s.read_only_certified = true;
  return s;
}

// The specification with a row's own values written over the shared ones.
template <typename F>
constexpr ProviderRequestSpec changed(ProviderRequestSpec s, F&& change) {
  change(s);
  return s;
}

// The connection's token in one header, after the prefix.
constexpr void token_auth(ProviderRequestSpec& s, std::string_view header,
                          std::string_view prefix) {
  s.header_scheme = "token";
  s.header_name = header;
  s.header_prefix = prefix;
}

constexpr void item_paths(ProviderRequestSpec& s, std::optional<std::string_view> list,
                          std::optional<std::string_view> title,
                          std::optional<std::string_view> summary,
                          std::optional<std::string_view> url) {
  s.list_pointer = list;
  s.title_path = title;
  s.summary_path = summary;
  s.url_path = url;
}

// One listing entry of a generated provider, as a letter's table holds it.
struct GeneratedListingEntry {
  std::string_view provider;
  std::string_view default_kind;
  std::string_view action;
  std::string_view label;
  std::span<const std::string_view> permissions;
  std::string_view auth_kind;
};

// The entries of the provider, in table order, each with the request's resource kind (even an
// empty one) in place of its default; none when the table has no entry of the provider.
std::optional<std::vector<ProviderOperationListing>> generated_listing(
    std::span<const GeneratedListingEntry> entries, std::string_view provider_id,
    const ProviderOperationListingRequest& request);

}  // namespace nuvra::domain::connectors::provider_pool::generated
