// The letter-p providers as constant rows, their registration and the letter's install.
#include "domain/connectors/provider_pool/generated/p/letter_p.h"

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/generated/generated_provider.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// Shared by PagerDuty, Pinterest and Pipedrive. PostHog's row names a different tier, so a change
// here does not reach it.
constexpr Sv kExpansionTier = "commercial_readonly_expansion_v1";

// PagerDuty
constexpr GeneratedAction kPagerdutyActions[] = {
    {"incident.list", "List PagerDuty incidents", "incident", "incident_results"},
    {"service.list", "List PagerDuty services", "service", "service_results"},
};
// PagerDuty has two actions but one resource kind: service.list has no kind of its own in this
// list.
constexpr GeneratedResourceKind kPagerdutyKinds[] = {
    {"incident", "PagerDuty incidents"},
};
// The last alias is not ASCII. Its bytes depend on the file being read and compiled as UTF-8, so
// keep that encoding when editing.
constexpr Sv kPagerdutyAliases[] = {"incident", "on-call", "alerts", "告警"};
// The helper runs at compile time, as the constexpr array demands. The final 1 is passed
// explicitly here, while PostHog's call leaves that argument out and takes the helper's default.
constexpr GeneratedField kPagerdutyCredentials[] = {api_key_field(
    "PagerDuty API key",
    "Read-only token used by Nuvra to call PagerDuty APIs through App Connections.", 1)};

// Pinterest
constexpr GeneratedAction kPinterestActions[] = {
    {"boards.list", "Browse Pinterest boards", "account", "transient_visual_results"},
    {"board.pins.list", "Browse Pins on a Pinterest board", "account", "transient_visual_results"},
};
// The kind is board, although both actions take account as their input kind. The two are separate
// values and need not match.
constexpr GeneratedResourceKind kPinterestKinds[] = {
    {"board", "Pinterest boards"},
};
constexpr Sv kPinterestAliases[] = {"pinterest", "boards", "pins", "灵感", "收藏夹"};
// The OAuth client is split over two lists: the client ID is connection configuration, and the
// secret goes to the credential fields. Pipedrive's row is built the same way.
constexpr GeneratedField kPinterestConfig[] = {client_id_field(
    "Pinterest client ID", "OAuth client ID for the Pinterest app connected to Nuvra.")};
// The secret serves both the first exchange of a code and later refreshes, so it is needed for as
// long as the connection is used.
constexpr GeneratedField kPinterestCredentials[] = {client_secret_field(
    "Pinterest client secret",
    "OAuth client secret for exchanging Pinterest authorization codes and refresh tokens.")};
// Both scopes only read. Joined with the comma given as scopeSeparator below, they become
// boards:read,pins:read.
constexpr Sv kPinterestScopes[] = {"boards:read", "pins:read"};
// A member carries either one text or a list of texts, and scopes is the one that uses the list.
// The token and refresh addresses are equal because OAuth renews a token at the token endpoint
// with another grant type. With client_secret_basic the client ID and secret travel in the
// Authorization header and not in the form body. The value none for pkce means that no code
// challenge is part of the flow.
constexpr GeneratedOAuthMember kPinterestOAuth[] = {
    {.key = "authorizationUrl", .text = "https://www.pinterest.com/oauth/"},
    {.key = "tokenUrl", .text = "https://api.pinterest.com/v5/oauth/token"},
    {.key = "refreshTokenUrl", .text = "https://api.pinterest.com/v5/oauth/token"},
    {.key = "scopes", .texts = kPinterestScopes},
    {.key = "scopeSeparator", .text = ","},
    {.key = "tokenAuthMethod", .text = "client_secret_basic"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "none"},
};

// Pipedrive
constexpr GeneratedAction kPipedriveActions[] = {
    {"crm.record.search", "Search Pipedrive records", "query", "crm_record_results"},
};
// One kind, crm_object, covers the records of the search action. Deals and persons appear as
// aliases, not as kinds of their own.
constexpr GeneratedResourceKind kPipedriveKinds[] = {
    {"crm_object", "Pipedrive CRM records"},
};
constexpr Sv kPipedriveAliases[] = {"crm", "deals", "persons", "sales pipeline", "销售管道"};
// Goes with the OAuth block below. The two API key providers in this file have no connection
// configuration at all.
constexpr GeneratedField kPipedriveConfig[] = {client_id_field(
    "Pipedrive client ID", "Client ID from your Pipedrive Marketplace application.")};
constexpr GeneratedField kPipedriveCredentials[] = {client_secret_field(
    "Pipedrive client secret", "Client secret used only for token exchange and refresh.")};
// A single scope, so the separator in the block below does not show in the result: base stays
// base.
constexpr Sv kPipedriveScopes[] = {"base"};
// Differs from Pinterest's block in the addresses, the scopes and the separator, which is a space
// here. The client authentication, the form encoding and the lack of PKCE are the same, but each
// block states them for itself, so a change to one leaves the other alone.
constexpr GeneratedOAuthMember kPipedriveOAuth[] = {
    {.key = "authorizationUrl", .text = "https://oauth.pipedrive.com/oauth/authorize"},
    {.key = "tokenUrl", .text = "https://oauth.pipedrive.com/oauth/token"},
    {.key = "refreshTokenUrl", .text = "https://oauth.pipedrive.com/oauth/token"},
    {.key = "scopes", .texts = kPipedriveScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_basic"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "none"},
};

// PostHog
constexpr GeneratedAction kPosthogActions[] = {
    {"insight.list", "Read PostHog insight", "query", "insight_results"},
};
constexpr GeneratedResourceKind kPosthogKinds[] = {
    {"insight", "PostHog insight"},
};
// These are search words for the provider. The word list is only an alias here; the action id is
// insight.list.
constexpr Sv kPosthogAliases[] = {"posthog", "insight", "list"};
// No base URL field goes with it, so the address in PostHog's row is the one this file supplies.
constexpr GeneratedField kPosthogCredentials[] = {
    api_key_field("PostHog API credential", "Least-privilege read credential for PostHog.")};

// In registration order.
constexpr GeneratedProvider kProviders[] = {
    {.id = "pagerduty",
     .display_name = "PagerDuty",
     .category = "Incident Management",
     .actions = kPagerdutyActions,
     .resource_kinds = kPagerdutyKinds,
     .manifest_version = "0.2.0",
     .aliases = kPagerdutyAliases,
     .docs_connect = "https://support.pagerduty.com/main/docs/api-access-keys",
     .setup_guide_url = "https://developer.pagerduty.com/api-reference/",
     .official_base_url = "https://api.pagerduty.com",
     .brand_color = "#06AC38",
     .pack_tier = kExpansionTier,
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://www.pagerduty.com",
     .local_asset = "/connection-brands/apps/pagerduty.svg",
     .auth_label = "PagerDuty API key",
     .credential_fields = kPagerdutyCredentials,
     .action_ready = true,
     .manifest_fingerprint = "b7694a4abd5c7a60eac5ba7c2ab643036058262407825e20cdb7c498eac3554b"},
    {.id = "pinterest",
     .display_name = "Pinterest",
     .category = "Design",
     .auth_type = "oauth2",
     .actions = kPinterestActions,
     .resource_kinds = kPinterestKinds,
     .aliases = kPinterestAliases,
     .docs_connect = "https://developers.pinterest.com/docs/getting-started/connect-app/",
     .setup_guide_url = "https://developers.pinterest.com/docs/getting-started/"
                        "set-up-authentication-and-authorization/",
     .official_base_url = "https://api.pinterest.com",
     .brand_color = "#E60023",
     .pack_tier = kExpansionTier,
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://www.pinterest.com",
     .local_asset = "/connection-brands/apps/pinterest.svg",
     .auth_label = "Pinterest OAuth",
     .oauth = kPinterestOAuth,
     .delivery_mode = "byo_oauth",
     .delivery_in_auth = true,
     .connection_config = kPinterestConfig,
     .credential_fields = kPinterestCredentials,
     .action_ready = true,
     .manifest_fingerprint = "d5cd0f63915ab70f7948b463b521b01227cce8c0a81958c9b7149989d7ec037a"},
    {.id = "pipedrive",
     .display_name = "Pipedrive",
     .category = "CRM",
     .auth_type = "oauth2",
     .actions = kPipedriveActions,
     .resource_kinds = kPipedriveKinds,
     .aliases = kPipedriveAliases,
     .docs_connect = "https://pipedrive.readme.io/docs/marketplace-oauth-authorization",
     .setup_guide_url = "https://developers.pipedrive.com/docs/api/v1/Oauth",
     .official_base_url = "https://api.pipedrive.com",
     .brand_color = "#017737",
     .pack_tier = kExpansionTier,
     .website_url = "https://www.pipedrive.com",
     .local_asset = "/connection-brands/apps/pipedrive.svg",
     .auth_label = "Pipedrive OAuth",
     .oauth = kPipedriveOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kPipedriveConfig,
     .credential_fields = kPipedriveCredentials,
     .action_ready = true,
     .manifest_fingerprint = "cbf64d1026cde206e4f40d52cc01fd3d1d4f11d9a0bb1facbba407a5d94ea6e6"},
    {.id = "posthog",
     .display_name = "PostHog",
     .category = "Data",
     .actions = kPosthogActions,
     .resource_kinds = kPosthogKinds,
     .manifest_version = "1.0.0",
     .aliases = kPosthogAliases,
     .docs_connect = "https://posthog.com/docs/api",
     .setup_guide_url = "https://posthog.com/docs/api",
     .official_base_url = "https://us.posthog.com",
     .brand_color = "#4F6BFF",
     .pack_tier = "high_value_action_ready_v1",
     .provider_pack = "nuvra_use_case_apps_v1",
     .website_url = "https://posthog.com",
     .local_asset = "/connection-brands/apps/posthog.svg",
     .auth_label = "PostHog API credential",
     .credential_fields = kPosthogCredentials,
     .action_ready = true,
     .manifest_fingerprint = "709b8acd89c4bc16a718f0b79e9f4539f9332af8d3653e45a7768f44a902847f"},
};

}  // namespace

// Registers the rows from top to bottom, PagerDuty first and PostHog last, so their order in the
// array is the order in which the catalog receives them.
void register_provider_pool_p(catalog::ConnectorCatalogContribution& catalog) {
  // A new row in kProviders is picked up here without further code. That covers the catalog only:
  // running or listing its actions depends on the functions installed below. Members a row leaves
  // out take the struct's defaults, such as the provider pack for Pipedrive.
  for (const GeneratedProvider& provider : kProviders) build_generated_provider(catalog, provider);
}

// Hands the pool the three parts of the letter: request lookups, listing and catalog builder.
// Letter o installs only the last two because its provider cannot run.
void install_provider_pool_letter_p() {
  // The three functions are given by position: supports, action id, request spec. They belong
  // together, since a pair reported as supported also needs an id and a spec.
  install_provider_pool_letter_table(
      'p', ProviderPoolLetterTable{&provider_pool_supports_p, &provider_pool_action_id_p,
                                   &provider_pool_request_spec_p});
  // The letter in each call has to be the same p. Under another letter, that part would be
  // registered apart from the other two.
  install_provider_pool_letter_listing('p', &provider_pool_listing_p);
  // Only the function pointer is handed over here. The catalog is filled when that function is
  // called with a contribution.
  catalog::install_provider_pool_letter_builder('p', &register_provider_pool_p);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
