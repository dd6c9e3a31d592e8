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
#include "domain/connectors/provider_pool/request_tables.h"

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
  // A few providers repeat "deliveryModes" and "defaultMode" inside "auth".
  bool delivery_in_auth = false;
  // A few providers' "brand" has no "faviconUrl".
  bool brand_favicon = true;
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

// The common "baseUrl" connection field and the common credential and OAuth client fields.
constexpr GeneratedField base_url_field(std::string_view description,
                                        std::optional<std::string_view> default_value,
                                        std::uint32_t order = 1) {
  return {.key = "baseUrl",
          .type = "url",
          .title = "Base URL",
          .description = description,
          .default_value = default_value,
          .order = order,
          .secret = false,
          .doc_section = "advanced"};
}
constexpr GeneratedField api_key_field(std::string_view title, std::string_view description,
                                       std::uint32_t order = 2) {
  return {.key = "apiKey",
          .type = "password",
          .title = title,
          .description = description,
          .order = order,
          .secret = true,
          .doc_section = "credential"};
}
constexpr GeneratedField client_id_field(std::string_view title, std::string_view description,
                                         std::uint32_t order = 1) {
  return {.key = "clientId",
          .type = "string",
          .title = title,
          .description = description,
          .order = order,
          .secret = false,
          .doc_section = "oauth"};
}
constexpr GeneratedField client_secret_field(std::string_view title, std::string_view description,
                                             std::uint32_t order = 2) {
  return {.key = "clientSecret",
          .type = "password",
          .title = title,
          .description = description,
          .order = order,
          .secret = true,
          .doc_section = "oauth"};
}

// A fresh manifest of the provider; each call builds a new, equal value.
boost::json::object build_generated_provider_manifest(const GeneratedProvider& provider);
// Appends the provider's record and, when it is action-ready, its app connection and one
// resource handle per resource kind, each with a manifest of its own.
void build_generated_provider(catalog::ConnectorCatalogContribution& catalog,
                              const GeneratedProvider& provider);

// One listing entry of a letter: a provider's action with its permission scope mapping.
struct GeneratedListingEntry {
  std::string_view provider;
  std::string_view default_kind;
  std::string_view action;
  std::string_view label;
  std::span<const std::string_view> permissions;
  std::string_view auth_kind;
};
// The provider's entries in table order, none when the table has no entry of it. A requested
// resource kind, even an empty one, replaces every entry's default kind.
std::optional<std::vector<ProviderOperationListing>> generated_provider_listing(
    std::span<const GeneratedListingEntry> entries, std::string_view provider_id,
    const ProviderOperationListingRequest& request);

// A letter's three lookups over its rows; byte-exact matches only.
std::optional<std::string_view> generated_action_id(std::span<const ProviderPoolRow> rows,
                                                    std::string_view provider_id,
                                                    std::string_view action);
std::optional<ProviderRequestSpec> generated_spec_of(std::span<const ProviderPoolRow> rows,
                                                     std::string_view provider_id,
                                                     std::string_view action);

// Request specification rows: the values most generated rows share, and small setters.
constexpr ProviderRequestSpec generated_request_spec(std::string_view action_ref,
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

template <typename F>
constexpr ProviderRequestSpec with(ProviderRequestSpec s, F&& change) {
  change(s);
  return s;
}

constexpr void token(ProviderRequestSpec& s, std::string_view header, std::string_view prefix) {
  s.header_scheme = "token";
  s.header_name = header;
  s.header_prefix = prefix;
}

constexpr void items(ProviderRequestSpec& s, std::optional<std::string_view> list,
                     std::optional<std::string_view> title, std::optional<std::string_view> summary,
                     std::optional<std::string_view> url) {
  s.list_pointer = list;
  s.title_path = title;
  s.summary_path = summary;
  s.url_path = url;
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
