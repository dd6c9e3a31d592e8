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

// The application's source folder, which heads the "generatedFrom" entries of most providers.
inline constexpr std::string_view kGeneratedSourceRoot = "nuvra-desktop";

struct GeneratedAction {
  std::string_view capability_id;  // "lead.list"
  std::string_view title;
  std::string_view input_kind;
  std::string_view output_kind;
  // The dotted id when it is not "<provider>.<capability>" (a family's product-prefixed actions).
  std::string_view ready_id;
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
  std::optional<std::string_view> pattern;  // a regular expression the whole value must match
  std::optional<std::string_view> format;
  std::uint32_t order = 1;
  bool secret = false;
  std::string_view doc_section;
  bool optional = false;
  std::span<const std::string_view> allowed_values;  // "enum", when the field offers a fixed set
};

// One text member of an object nested in "auth"."oauth".
struct GeneratedOAuthText {
  std::string_view key;
  std::string_view text;
};

// A member of an OAuth provider's "auth"."oauth" object: a text, a flag, an object of texts
// (when `members` is not empty) or else a list of texts.
struct GeneratedOAuthMember {
  std::string_view key;
  std::optional<std::string_view> text;
  std::span<const std::string_view> texts;
  std::optional<bool> flag;
  std::span<const GeneratedOAuthText> members;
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
  bool auth_secret = true;
  std::span<const GeneratedOAuthMember> oauth;  // "auth"."oauth", for "oauth2" providers
  std::string_view delivery_mode = "api_credential";
  // A few providers repeat "defaultMode" and "deliveryModes" inside "auth".
  bool delivery_in_auth = false;
  // A few providers' "brand" has no "faviconUrl".
  bool brand_favicon = true;
  std::span<const GeneratedField> connection_config;
  std::span<const GeneratedField> credential_fields;
  bool action_ready = false;
  // Whether "generatedFrom" names the response fixture; by default only action-ready ones do.
  std::optional<bool> response_fixture;
  std::string_view blocker_code = "provider_custom_executor_unavailable";
  std::string_view manifest_fingerprint;
  // A ready provider that runs on another provider's existing connection ("google"): its
  // manifest names that owner, and it makes no app connection or resource handle of its own.
  std::string_view existing_connection_owner;
  bool has_local_asset = true;
  // The provider whose one connection serves a family of providers (named in the pack metadata
  // too); empty: the provider's own. A member other than the owner makes no app connection, and
  // its handles belong to the owner's.
  std::string_view connection_owner;
  // What the owner's connection offers for the whole family, when more than its own.
  std::span<const std::string_view> instance_capability_ids;
  std::optional<std::uint32_t> instance_resource_count;
  // The folder the "generatedFrom" paths start in; empty where a provider's definition names
  // its inputs from inside the source folder ("src/domain/...").
  std::string_view source_root = kGeneratedSourceRoot;
};

// The one note every generated provider carries: one sentence of 85 characters.
inline constexpr std::string_view kGeneratedConnectorNote =
    "Generated Nuvra provider-pool connector; Activepieces pieces serve as reference only.";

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

}  // namespace nuvra::domain::connectors::provider_pool::generated
