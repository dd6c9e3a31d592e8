// The letter-z providers as constant rows: Zendesk, Zeplin, ZeroBounce and Zoom. Values that follow
// from the id (record summary, manifest id, i18n keys, ids of the app connection and handles) are
// formed by the shared builder; everything else is written here.
#include "domain/connectors/provider_pool/generated/z/letter_z.h"

#include "domain/connectors/provider_pool/generated/generated_provider.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// Zendesk
constexpr GeneratedAction kZendeskActions[] = {
    {"ticket.search", "Search Zendesk tickets", "query", "ticket_results"},
    {"ticket.read", "Read Zendesk ticket", "ticket", "ticket_summary"},
};
// Both ticket actions share this one kind, and its id is the resource of both Zendesk listing
// entries.
constexpr GeneratedResourceKind kZendeskKinds[] = {
    {"support", "Zendesk support workspace"},
};
// The last alias is not ASCII, so the file has to stay in UTF-8 for its bytes to match what a user
// types.
constexpr Sv kZendeskAliases[] = {"support", "tickets", "helpdesk", "客服"};
// The order values run on across the two lists: clientId is 1 here and clientSecret 2 in the
// credentials.
constexpr GeneratedField kZendeskConfig[] = {
    {.key = "clientId",
     .type = "string",
     .title = "Zendesk client ID",
     .description = "OAuth client ID for the Zendesk app connected to Nuvra.",
     .order = 1,
     .secret = false,
     .doc_section = "oauth"},
};
// Marked secret and typed as a password, and kept out of the plain configuration list.
constexpr GeneratedField kZendeskCredentials[] = {
    {.key = "clientSecret",
     .type = "password",
     .title = "Zendesk client secret",
     .description =
         "OAuth client secret for exchanging Zendesk authorization codes and refresh tokens.",
     .order = 2,
     .secret = true,
     .doc_section = "oauth"},
};
// Covers both actions: searching and reading tickets are listed with this same scope.
constexpr Sv kZendeskOAuthScopes[] = {"read"};
// First token and refresh go to the same endpoint. client_secret_post sends the client id and
// secret in the form body, and S256 means the authorization request carries a hashed PKCE
// challenge.
constexpr GeneratedOAuthMember kZendeskOAuth[] = {
    {.key = "authorizationUrl", .text = "https://example.zendesk.com/oauth/authorizations/new"},
    {.key = "tokenUrl", .text = "https://example.zendesk.com/oauth/tokens"},
    {.key = "refreshTokenUrl", .text = "https://example.zendesk.com/oauth/tokens"},
    {.key = "scopes", .texts = kZendeskOAuthScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "S256"},
};

// Zeplin
constexpr GeneratedAction kZeplinActions[] = {
    {"project.list", "List Zeplin projects", "resource", "design_project_results"},
};
// The id is repeated as the resource of Zeplin's listing entry and must stay equal to it.
constexpr GeneratedResourceKind kZeplinKinds[] = {
    {"design_project", "Zeplin design project"},
};
// Aliases may be phrases with spaces; each string is one alias, not a list of words.
constexpr Sv kZeplinAliases[] = {"zeplin", "design project", "project list"};
// The default equals official_base_url in kZeplin, so a change of host has to be made in both. The
// address is not secret and therefore sits apart from the key.
constexpr GeneratedField kZeplinConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official or account-specific Zeplin API base URL.",
     .default_value = "https://api.zeplin.dev",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// One API key takes the place of the client id and secret pair that the OAuth providers ask for;
// it comes second, after the base URL.
constexpr GeneratedField kZeplinCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Zeplin API credential",
     .description = "Least-privilege read-only credential for Zeplin.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// ZeroBounce
constexpr GeneratedAction kZerobounceActions[] = {
    {"account.read", "Read ZeroBounce account status", "resource", "account_status"},
};
// Repeated as the resource of the ZeroBounce listing entry; rename both together.
constexpr GeneratedResourceKind kZerobounceKinds[] = {
    {"communication_account", "ZeroBounce account"},
};
constexpr Sv kZerobounceAliases[] = {"zerobounce", "email verification", "communication"};
// As with Zeplin, the default repeats the provider's official_base_url, and the two must change
// together.
constexpr GeneratedField kZerobounceConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted ZeroBounce API base URL.",
     .default_value = "https://www.zerobounce.net",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Shown after the base URL, and marked secret so that it is not handled as plain configuration.
constexpr GeneratedField kZerobounceCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "ZeroBounce credential",
     .description = "Least-privilege credential for a future ZeroBounce read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Zoom
constexpr GeneratedAction kZoomActions[] = {
    {"meeting.list", "List Zoom meetings", "meeting", "meeting_results"},
    {"recording.list", "List Zoom cloud recordings", "date_range", "recording_results"},
};
// The only kind for two actions, so the listing files cloud recordings under "meeting" too.
constexpr GeneratedResourceKind kZoomKinds[] = {
    {"meeting", "Zoom meetings"},
};
// Contains a non-ASCII alias as well, so the UTF-8 rule given for Zendesk's aliases holds here.
constexpr Sv kZoomAliases[] = {"zoom", "meetings", "webinars", "会议"};
// The client id is public in OAuth, which is why it is plain configuration and not a credential.
constexpr GeneratedField kZoomConfig[] = {
    {.key = "clientId",
     .type = "string",
     .title = "Zoom client ID",
     .description = "OAuth client ID for the Zoom app connected to Nuvra.",
     .order = 1,
     .secret = false,
     .doc_section = "oauth"},
};
// Needed both for the first code exchange and for each refresh, because Zoom's token endpoint is
// called with the client's own credentials.
constexpr GeneratedField kZoomCredentials[] = {
    {.key = "clientSecret",
     .type = "password",
     .title = "Zoom client secret",
     .description =
         "OAuth client secret for exchanging Zoom authorization codes and refresh tokens.",
     .order = 2,
     .secret = true,
     .doc_section = "oauth"},
};
// The union of the scopes of the two Zoom listing entries. If one were dropped here, its action
// would still be listed with a scope that the connection never requests.
constexpr Sv kZoomOAuthScopes[] = {"meeting:read:list_meetings",
                                   "cloud_recording:read:list_user_recordings"};
// Unlike Zendesk and Xero, the token call uses client_secret_basic: client id and secret travel in
// an HTTP Basic Authorization header, not in the form body. The form format still applies to the
// remaining parameters.
constexpr GeneratedOAuthMember kZoomOAuth[] = {
    {.key = "authorizationUrl", .text = "https://zoom.us/oauth/authorize"},
    {.key = "tokenUrl", .text = "https://zoom.us/oauth/token"},
    {.key = "refreshTokenUrl", .text = "https://zoom.us/oauth/token"},
    {.key = "scopes", .texts = kZoomOAuthScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_basic"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "S256"},
};

// Sets a blocker_code and leaves action_ready at its default, unlike Zeplin and Zoom, which do the
// reverse. It also gives no official_base_url; Zendesk's API is reached at each account's own
// subdomain, so there is no single host to name.
constexpr GeneratedProvider kZendesk = {
    .id = "zendesk",
    .display_name = "Zendesk",
    .category = "Support",
    .auth_type = "oauth2",
    .actions = kZendeskActions,
    .resource_kinds = kZendeskKinds,
    .manifest_version = "0.1.0",
    .aliases = kZendeskAliases,
    .docs_connect = "https://developer.zendesk.com/documentation/ticketing/working-with-oauth/",
    .setup_guide_url = "https://developer.zendesk.com/api-reference/ticketing/introduction/",
    .brand_color = "#03363D",
    .pack_tier = "commercial_readonly_expansion_v1",
    .provider_pack = "nuvra_commercial_apps_v1",
    .website_url = "https://www.zendesk.com",
    .local_asset = "/connection-brands/apps/zendesk.svg",
    .auth_label = "Zendesk OAuth",
    .oauth = kZendeskOAuth,
    .delivery_mode = "byo_oauth",
    .connection_config = kZendeskConfig,
    .credential_fields = kZendeskCredentials,
    .blocker_code = "connection_runtime_unavailable",
    .manifest_fingerprint = "1d4eeaa91d205f0261d863f8f91848fa0b858fec225c8697f24ea8c26342e52b"};

// No auth_type, delivery_mode or oauth is given, so those keep the defaults of GeneratedProvider.
// The listing names the auth type itself, as "api_key", and has to agree with what the default
// yields.
constexpr GeneratedProvider kZeplin = {
    .id = "zeplin",
    .display_name = "Zeplin",
    .category = "Design",
    .actions = kZeplinActions,
    .resource_kinds = kZeplinKinds,
    .manifest_version = "0.1.0",
    .aliases = kZeplinAliases,
    .docs_connect = "https://docs.zeplin.dev/docs/authentication",
    .setup_guide_url = "https://docs.zeplin.dev/reference/introduction",
    .official_base_url = "https://api.zeplin.dev",
    .brand_color = "#4F6BED",
    .pack_tier = "commercial_collaboration_readonly_v1",
    .provider_pack = "nuvra_collaboration_apps_v1",
    .website_url = "https://zeplin.io",
    .local_asset = "/connection-brands/apps/zeplin.svg",
    .auth_label = "Zeplin API credential",
    .connection_config = kZeplinConfig,
    .credential_fields = kZeplinCredentials,
    .action_ready = true,
    .manifest_fingerprint = "c773423026ebd7fc735348564220ef0fb45089faf8d2f88a34f729e54597bfab"};

// Leaves out both action_ready and blocker_code, so each keeps its default. The remaining
// omissions are those of Zeplin, the other provider with an API key. The local asset is a PNG
// where the other providers of this letter have an SVG.
constexpr GeneratedProvider kZerobounce = {
    .id = "zerobounce",
    .display_name = "ZeroBounce",
    .category = "Email Verification",
    .actions = kZerobounceActions,
    .resource_kinds = kZerobounceKinds,
    .manifest_version = "0.1.0",
    .aliases = kZerobounceAliases,
    .docs_connect = "https://www.zerobounce.net",
    .setup_guide_url = "https://www.zerobounce.net",
    .official_base_url = "https://www.zerobounce.net",
    .brand_color = "#4F6BED",
    .pack_tier = "commercial_communication_catalog_v1",
    .provider_pack = "nuvra_communication_apps_v1",
    .website_url = "https://www.zerobounce.net",
    .local_asset = "/connection-brands/apps/zerobounce.png",
    .auth_label = "ZeroBounce connection credential",
    .connection_config = kZerobounceConfig,
    .credential_fields = kZerobounceCredentials,
    .manifest_fingerprint = "9bd49263bde360ec196ef9cec282d2c01cc4165f8846c69d6cd57dde6cc714a0"};

// Marked action ready, with two actions behind one connection. The kind, the scopes and the action
// order here are mirrored by hand in letter_z_listing.cc, so a new action needs an entry there and
// its scope in kZoomOAuthScopes.
constexpr GeneratedProvider kZoom = {
    .id = "zoom",
    .display_name = "Zoom",
    .category = "Communication",
    .auth_type = "oauth2",
    .actions = kZoomActions,
    .resource_kinds = kZoomKinds,
    .manifest_version = "0.1.0",
    .aliases = kZoomAliases,
    .docs_connect = "https://developers.zoom.us/docs/integrations/oauth/",
    .setup_guide_url = "https://developers.zoom.us/docs/api/rest/reference/zoom-api/",
    .official_base_url = "https://api.zoom.us",
    .brand_color = "#0B5CFF",
    .pack_tier = "commercial_readonly_expansion_v1",
    .provider_pack = "nuvra_commercial_apps_v1",
    .website_url = "https://zoom.us",
    .local_asset = "/connection-brands/apps/zoom.svg",
    .auth_label = "Zoom OAuth",
    .oauth = kZoomOAuth,
    .delivery_mode = "byo_oauth",
    .connection_config = kZoomConfig,
    .credential_fields = kZoomCredentials,
    .action_ready = true,
    .manifest_fingerprint = "23baa310f44e60ffec040add74832c7910742d3b4781f79701f7072edfcdcd36"};

}  // namespace

// This and the three builders below differ only in the row they pass on; a new provider needs its
// own row, a builder like these, and a call in register_provider_pool_z.
void build_provider_pool_zendesk(catalog::ConnectorCatalogContribution& catalog) {
  build_generated_provider(catalog, kZendesk);
}

void build_provider_pool_zeplin(catalog::ConnectorCatalogContribution& catalog) {
  build_generated_provider(catalog, kZeplin);
}

void build_provider_pool_zerobounce(catalog::ConnectorCatalogContribution& catalog) {
  build_generated_provider(catalog, kZerobounce);
}

void build_provider_pool_zoom(catalog::ConnectorCatalogContribution& catalog) {
  build_generated_provider(catalog, kZoom);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
