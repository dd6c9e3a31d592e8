// The letter-x providers as constant rows: Xero, with its invoice list behind the user's own OAuth
// client. Values that follow from the id (record summary, manifest id, i18n keys, ids of the app
// connection and handles) are formed by the shared builder; everything else is written here.
#include "domain/connectors/provider_pool/generated/x/letter_x.h"

#include "domain/connectors/provider_pool/generated/generated_provider.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// Xero
constexpr GeneratedAction kXeroActions[] = {
    {"invoice.list", "Read Xero invoice", "resource", "invoice_results"},
};
// The kind's id is also the resource of Xero's listing entry and the last part of the handle id
// "provider-pool:xero:invoice", so a rename has to reach all three.
constexpr GeneratedResourceKind kXeroKinds[] = {
    {"invoice", "Xero invoice"},
};
constexpr Sv kXeroAliases[] = {"xero", "invoice", "list"};
constexpr GeneratedField kXeroConfig[] = {
    {.key = "clientId",
     .type = "string",
     .title = "Xero client ID",
     .description = "OAuth client ID for Xero.",
     .order = 1,
     .secret = false,
     .doc_section = "oauth"},
};
// The secret is kept apart from the plain clientId, in the credential fields. Its order is 3, not
// 2, and the test expects that gap.
constexpr GeneratedField kXeroCredentials[] = {
    {.key = "clientSecret",
     .type = "password",
     .title = "Xero client secret",
     .description = "OAuth client secret for Xero.",
     .order = 3,
     .secret = true,
     .doc_section = "oauth"},
};
// The same two scopes, in the same order, stand in the listing's kXeroScopes; change both
// together. offline_access is the scope that asks for a refresh token, without which
// refreshTokenUrl would have nothing to exchange.
constexpr Sv kXeroOAuthScopes[] = {"offline_access", "accounting.transactions.read"};
// A member carries either one string in .text or a list in .texts. The rows need not be sorted:
// the written JSON has its keys in byte order, so pkce, last here, comes second there.
constexpr GeneratedOAuthMember kXeroOAuth[] = {
    {.key = "authorizationUrl", .text = "https://login.xero.com/identity/connect/authorize"},
    {.key = "tokenUrl", .text = "https://identity.xero.com/connect/token"},
    {.key = "refreshTokenUrl", .text = "https://identity.xero.com/connect/token"},
    {.key = "scopes", .texts = kXeroOAuthScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "S256"},
};

// Designated initializers must follow the declaration order of GeneratedProvider, and a member
// left out keeps its default. official_base_url has to equal the base URL of the request row in
// letter_x_requests.cc, which the test compares.
constexpr GeneratedProvider kXero = {
    .id = "xero",
    .display_name = "Xero",
    .category = "Sales",
    .auth_type = "oauth2",
    .actions = kXeroActions,
    .resource_kinds = kXeroKinds,
    .manifest_version = "1.0.0",
    .aliases = kXeroAliases,
    .docs_connect = "https://developer.xero.com/documentation/api/accounting/overview",
    .setup_guide_url = "https://developer.xero.com/documentation/api/accounting/overview",
    .official_base_url = "https://api.xero.com",
    .brand_color = "#4F6BFF",
    .pack_tier = "high_value_action_ready_v1",
    .provider_pack = "nuvra_use_case_apps_v1",
    .website_url = "https://www.xero.com",
    .local_asset = "/connection-brands/apps/xero.svg",
    .auth_label = "Xero OAuth",
    .oauth = kXeroOAuth,
    .delivery_mode = "byo_oauth",
    .connection_config = kXeroConfig,
    .credential_fields = kXeroCredentials,
    .action_ready = true,
    .manifest_fingerprint = "ab9499503e364c971d181ad03c1030550dcd0b1de657ce1bb27108dee2e6dfd6"};

}  // namespace

// Xero has its own connection and a ready action, so besides the record this yields the instance
// "app:xero" and one resource handle.
void build_provider_pool_xero(catalog::ConnectorCatalogContribution& catalog) {
  build_generated_provider(catalog, kXero);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
