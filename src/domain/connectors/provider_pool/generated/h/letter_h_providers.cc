// The letter-h providers as constant rows, in the order the catalog build calls them.
#include "domain/connectors/provider_pool/generated/h/letter_h_rows.h"

#include <array>

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// Heyy
constexpr GeneratedAction kHeyyActions[] = {
    {"account.read", "Read Heyy account status", "resource", "account_status"},
};
// The kind must stay equal to the one in Heyy's listing entry, "communication_account", so that
// catalog and listing name the same resource.
constexpr GeneratedResourceKind kHeyyKinds[] = {
    {"communication_account", "Heyy account"},
};
// The repeated entry is part of the row as it stands; nothing in this file removes duplicates.
constexpr Sv kHeyyAliases[] = {"heyy", "communication", "communication"};
// Order 1 places the address before the credential, which has order 2. The default equals the
// provider's official_base_url, and the manifest check expects a default exactly when that address
// is present. Designated initializers must follow the order in which the struct declares its
// members, so a new one cannot be put just anywhere.
constexpr GeneratedField kHeyyConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Heyy API base URL.",
     .default_value = "https://www.heyy.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Has no default value: expect_manifest_shapes rejects one in a credential field and also requires
// the key "apiKey", a secret and a field that is not optional.
constexpr GeneratedField kHeyyCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Heyy credential",
     .description = "Least-privilege credential for a future Heyy read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// HubSpot
constexpr GeneratedAction kHubspotActions[] = {
    {"crm.record.search", "Search CRM records", "query", "crm_record_results"},
    {"crm.record.read", "Read CRM record", "crm_record", "crm_record_summary"},
};
// This is the kind that both HubSpot listing entries carry. It differs from "crm_record" in the
// read action above, so the two are not interchangeable.
constexpr GeneratedResourceKind kHubspotKinds[] = {
    {"crm_object", "HubSpot CRM records"},
};
// The last alias is not ASCII, so the file has to keep its encoding when edited or the alias
// changes its bytes.
constexpr Sv kHubspotAliases[] = {"crm", "contacts", "companies", "deals", "客户"};
// Order 1 here, not 2, because HubSpot has no connection_config and the token is its only field.
// Its requests go to the fixed address in the request rows.
constexpr GeneratedField kHubspotCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "HubSpot API token",
     .description = "Read-only token used by Nuvra to call HubSpot APIs through App Connections.",
     .order = 1,
     .secret = true,
     .doc_section = "credential"},
};

// Hunter
constexpr GeneratedAction kHunterActions[] = {
    {"account.read", "Read Hunter account status", "resource", "account_status"},
};
// Shares its kind with Heyy's account, so the kind alone does not identify a provider; the label
// and the provider id tell them apart.
constexpr GeneratedResourceKind kHunterKinds[] = {
    {"communication_account", "Hunter account"},
};
// An alias may contain a space, as the second one does; it is one entry, not two words.
constexpr Sv kHunterAliases[] = {"hunter", "email verification", "communication"};
// Repeats Hunter's official_base_url as the default. If that address changes, both places must
// change together, along with the other links in its row where they apply.
constexpr GeneratedField kHunterConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Hunter API base URL.",
     .default_value = "https://hunter.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Order 2 keeps the secret below the base URL. The three credential fields in this file use the
// same key, so a provider's fields are told apart by provider, not by key.
constexpr GeneratedField kHunterCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Hunter credential",
     .description = "Least-privilege credential for a future Hunter read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// In registration order.
constexpr std::array<GeneratedProvider, 3> kProviders = {{
    {.id = "heyy",
     .display_name = "Heyy",
     .category = "Communication",
     .actions = kHeyyActions,
     .resource_kinds = kHeyyKinds,
     .aliases = kHeyyAliases,
     .docs_connect = "https://www.heyy.io",
     .setup_guide_url = "https://www.heyy.io",
     .official_base_url = "https://www.heyy.io",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://www.heyy.io",
     .local_asset = "/connection-brands/apps/heyy.png",
     .auth_label = "Heyy connection credential",
     .connection_config = kHeyyConfig,
     .credential_fields = kHeyyCredentials,
     .manifest_fingerprint = "ea483393263faa58c13cf05b1ab76d442e0a19ac9986e0d0f34b1d2896381fff"},
    {.id = "hubspot",
     .display_name = "HubSpot",
     .category = "CRM",
     .actions = kHubspotActions,
     .resource_kinds = kHubspotKinds,
     .aliases = kHubspotAliases,
     .docs_connect = "https://developers.hubspot.com/docs/api/working-with-oauth",
     .setup_guide_url = "https://developers.hubspot.com/docs/api/overview",
     .official_base_url = "https://api.hubapi.com",
     .brand_color = "#FF7A59",
     .pack_tier = "commercial_readonly_seed",
     .provider_pack = "nuvra_core_business_apps_v1",
     .website_url = "https://www.hubspot.com",
     .local_asset = "/connection-brands/apps/hubspot.svg",
     .auth_label = "HubSpot private app token",
     .credential_fields = kHubspotCredentials,
     .action_ready = true,
     .manifest_fingerprint = "457a48b15086dda7b19c90b0d9e7f602db6215cdf2b11010ce4f4809be187e94"},
    {.id = "hunter",
     .display_name = "Hunter",
     .category = "Email Verification",
     .actions = kHunterActions,
     .resource_kinds = kHunterKinds,
     .aliases = kHunterAliases,
     .docs_connect = "https://hunter.io",
     .setup_guide_url = "https://hunter.io",
     .official_base_url = "https://hunter.io",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://hunter.io",
     .local_asset = "/connection-brands/apps/hunter.png",
     .auth_label = "Hunter connection credential",
     .connection_config = kHunterConfig,
     .credential_fields = kHunterCredentials,
     .manifest_fingerprint = "8793f10e6b5131c25ab50d67353828cefe8ac3e5c63b8c406d0bf7e781f0f5f5"},
}};

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole run and callers
// need not copy it. A further provider needs a larger array size here and entries in the letter's
// listing; only one with runnable actions, as HubSpot is, also has rows in the request table.
std::span<const GeneratedProvider> letter_h_providers() { return kProviders; }

}  // namespace nuvra::domain::connectors::provider_pool::generated
