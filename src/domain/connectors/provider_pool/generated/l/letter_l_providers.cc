// The letter-l providers as constant rows, in the order of the letter's registration. Values that
// follow from the id (record summary, manifest id, i18n keys, ids of the app connection and
// handles) are formed by the shared builder; everything else is written here.
#include "domain/connectors/provider_pool/generated/l/letter_l_rows.h"

#include <array>

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// Landbot
constexpr GeneratedAction kLandbotActions[] = {
    {"account.read", "Read Landbot account status", "resource", "account_status"},
};
// The kind id is repeated in Landbot's listing entry, so the two have to be renamed together.
constexpr GeneratedResourceKind kLandbotKinds[] = {
    {"communication_account", "Landbot account"},
};
constexpr Sv kLandbotAliases[] = {"landbot", "communication", "communication"};
// The user may point the connection at another address; the default is the same literal as
// official_base_url in the row below. The field is not secret, so it belongs to the configuration
// list and not to the credentials.
constexpr GeneratedField kLandbotConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Landbot API base URL.",
     .default_value = "https://landbot.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// With the base URL at order 1, the key comes second. Landbot has no row in the request table and
// its provider row leaves action_ready at its default, so storing this credential does not by
// itself make account.read runnable.
constexpr GeneratedField kLandbotCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Landbot credential",
     .description = "Least-privilege credential for a future Landbot read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Laravel Cloud
constexpr GeneratedAction kLaravelCloudActions[] = {
    {"project.list", "List Laravel Cloud projects", "resource", "cloud_project_results"},
};
// The title is the provider name followed by the kind in words, which is why "cloud" appears
// twice. The id "cloud_project" is also the stem of the action's output kind,
// "cloud_project_results".
constexpr GeneratedResourceKind kLaravelCloudKinds[] = {
    {"cloud_project", "Laravel Cloud cloud project"},
};
// The alias is written with a blank while the provider id is "laravel_cloud" with an underscore.
// Lookups by id compare bytes, so the alias does not work as an id there.
constexpr Sv kLaravelCloudAliases[] = {"laravel cloud", "cloud project", "project list"};
// The default is the bare host, while the documentation address in the provider row adds "/docs".
// Only the host equals official_base_url, and the two must not be mixed up when the addresses are
// edited.
constexpr GeneratedField kLaravelCloudConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or cluster Laravel Cloud base URL.",
     .default_value = "https://cloud.laravel.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Like Landbot's key, this is collected for a provider that is listed but has no request row. To
// run project.list, a request row and action_ready in the provider row would both be needed.
constexpr GeneratedField kLaravelCloudCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Laravel Cloud credential",
     .description = "Least-privilege read-only credential for Laravel Cloud.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// LaunchDarkly
constexpr GeneratedAction kLaunchDarklyActions[] = {
    {"flag.list", "Read LaunchDarkly flag", "query", "flag_results"},
};
// The kind "flag" matches the listing entry of LaunchDarkly, while the action's input kind is
// "query" and its output kind "flag_results". These are three separate strings, and a change to
// one does not carry over to the others.
constexpr GeneratedResourceKind kLaunchDarklyKinds[] = {
    {"flag", "LaunchDarkly flag"},
};
// The alias has no underscore, unlike the id "launch_darkly" that the request table and the
// listing compare against.
constexpr Sv kLaunchDarklyAliases[] = {"launchdarkly", "flag", "list"};
// There is no configuration list beside this one, because the requests go to a fixed host written
// in the request table. The order is still 2, so the number is not a position within this list.
constexpr GeneratedField kLaunchDarklyCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "LaunchDarkly API credential",
     .description = "Least-privilege read credential for LaunchDarkly.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Linear
constexpr GeneratedAction kLinearActions[] = {
    {"issue.search", "Search Linear issues", "query", "issue_results"},
    {"project.read", "Read Linear projects", "project", "project_summary"},
};
// Both Linear actions share this one kind: the search and the project read are each listed under
// "workspace", even though the second takes a "project" as its input.
constexpr GeneratedResourceKind kLinearKinds[] = {
    {"workspace", "Linear workspace"},
};
// The last alias is Chinese text. In UTF-8 it takes six bytes for two characters, so the file has
// to be kept and compiled as UTF-8, and the length of the view counts bytes, not characters.
constexpr Sv kLinearAliases[] = {"issues", "projects", "tickets", "roadmap", "任务"};
// This is Linear's only field and has order 1, as no base URL comes before it. The token goes out
// with the prefix "Bearer " in both of Linear's request rows, so the user enters the token without
// it.
constexpr GeneratedField kLinearCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Linear API token",
     .description = "Read-only token used by Nuvra to call Linear APIs through App Connections.",
     .order = 1,
     .secret = true,
     .doc_section = "credential"},
};

// LinkedIn
constexpr GeneratedAction kLinkedinActions[] = {
    {"profile.read", "Read LinkedIn profile", "profile", "profile_summary"},
};
// "member_profile" is the kind in the listing entry. The action itself names "profile" as input
// and "profile_summary" as output, so the three names are not interchangeable.
constexpr GeneratedResourceKind kLinkedinKinds[] = {
    {"member_profile", "LinkedIn member profile"},
};
// The list contains no plain "linkedin", so that name comes from the id and the display name only.
// The last alias is LinkedIn's Chinese name and depends on the UTF-8 encoding of the file.
constexpr Sv kLinkedinAliases[] = {"professional network", "profile", "company pages", "领英"};
// The provider row sets the delivery mode "byo_oauth", and this field is where the id of the
// user's own application is entered. A client id is public in OAuth, so it is not marked secret
// and stays apart from the client secret.
constexpr GeneratedField kLinkedinConfig[] = {
    {.key = "clientId",
     .type = "string",
     .title = "LinkedIn client ID",
     .description = "Client ID from your LinkedIn Developer application.",
     .order = 1,
     .secret = false,
     .doc_section = "oauth"},
};
// The secret is the second half of the application's registration, after the client id at order 1.
// Both fields point to the "oauth" section of the documentation, where API key providers use
// "credential".
constexpr GeneratedField kLinkedinCredentials[] = {
    {.key = "clientSecret",
     .type = "password",
     .title = "LinkedIn client secret",
     .description = "Client secret used only inside the connection secret boundary.",
     .order = 2,
     .secret = true,
     .doc_section = "oauth"},
};
// With the separator " " given below, the two scopes form the single value "openid profile".
// "openid" is what makes this an OpenID Connect sign-in, and the userinfo address in the request
// table belongs to that protocol.
constexpr Sv kLinkedinOAuthScopes[] = {"openid", "profile"};
// Each member carries either one text or a list of texts; "scopes" is the only list. The method
// client_secret_post is the OAuth variant that sends the client id and secret in the body of the
// token request instead of in a Basic header, and "form" names the encoding of that body. The
// authorization address is opened in the browser, whereas the token address is called with the
// secret, so the two must not be swapped.
constexpr GeneratedOAuthMember kLinkedinOAuth[] = {
    {.key = "authorizationUrl", .text = "https://www.linkedin.com/oauth/v2/authorization"},
    {.key = "tokenUrl", .text = "https://www.linkedin.com/oauth/v2/accessToken"},
    {.key = "scopes", .texts = kLinkedinOAuthScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "none"},
};

// In the order the letter registers them.
const std::array<GeneratedProvider, 5> kProviders = {{
    {.id = "landbot",
     .display_name = "Landbot",
     .category = "Communication",
     .actions = kLandbotActions,
     .resource_kinds = kLandbotKinds,
     .manifest_version = "0.1.0",
     .aliases = kLandbotAliases,
     .docs_connect = "https://landbot.io",
     .setup_guide_url = "https://landbot.io",
     .official_base_url = "https://landbot.io",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://landbot.io",
     .local_asset = "/connection-brands/apps/landbot.png",
     .auth_label = "Landbot connection credential",
     .connection_config = kLandbotConfig,
     .credential_fields = kLandbotCredentials,
     .manifest_fingerprint = "bbff5775a6c1afbb823060f7fbf005b12476c8fd2e651d215fdc73897e30283a"},
    {.id = "laravel_cloud",
     .display_name = "Laravel Cloud",
     .category = "Developer",
     .actions = kLaravelCloudActions,
     .resource_kinds = kLaravelCloudKinds,
     .manifest_version = "0.1.0",
     .aliases = kLaravelCloudAliases,
     .docs_connect = "https://cloud.laravel.com/docs",
     .setup_guide_url = "https://cloud.laravel.com/docs",
     .official_base_url = "https://cloud.laravel.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_data_readonly_v1",
     .provider_pack = "nuvra_data_apps_v1",
     .website_url = "https://cloud.laravel.com",
     .local_asset = "/connection-brands/apps/laravel_cloud.svg",
     .auth_label = "Laravel Cloud API credential",
     .connection_config = kLaravelCloudConfig,
     .credential_fields = kLaravelCloudCredentials,
     .manifest_fingerprint = "4db9e7743a338be2a3b5d2ddb5d5df80f8823eb02940a070513645e986692419"},
    {.id = "launch_darkly",
     .display_name = "LaunchDarkly",
     .category = "Developer",
     .actions = kLaunchDarklyActions,
     .resource_kinds = kLaunchDarklyKinds,
     .manifest_version = "1.0.0",
     .aliases = kLaunchDarklyAliases,
     .docs_connect = "https://apidocs.launchdarkly.com/",
     .setup_guide_url = "https://apidocs.launchdarkly.com/",
     .official_base_url = "https://app.launchdarkly.com",
     .brand_color = "#4F6BFF",
     .pack_tier = "high_value_action_ready_v1",
     .provider_pack = "nuvra_use_case_apps_v1",
     .website_url = "https://launchdarkly.com",
     .local_asset = "/connection-brands/apps/launch_darkly.svg",
     .auth_label = "LaunchDarkly API credential",
     .credential_fields = kLaunchDarklyCredentials,
     .action_ready = true,
     .manifest_fingerprint = "7e1b2b394b7ed545947b6056ebba89f1efe7a5f1dfaf92f77592f21eae55db31"},
    {.id = "linear",
     .display_name = "Linear",
     .category = "Project Management",
     .actions = kLinearActions,
     .resource_kinds = kLinearKinds,
     .manifest_version = "0.1.0",
     .aliases = kLinearAliases,
     .docs_connect = "https://developers.linear.app/docs/oauth/authentication",
     .setup_guide_url = "https://developers.linear.app/docs/graphql/working-with-the-graphql-api",
     .official_base_url = "https://api.linear.app",
     .brand_color = "#5E6AD2",
     .pack_tier = "commercial_readonly_seed",
     .provider_pack = "nuvra_core_business_apps_v1",
     .website_url = "https://linear.app",
     .local_asset = "/connection-brands/apps/linear.svg",
     .auth_label = "Linear API key",
     .credential_fields = kLinearCredentials,
     .action_ready = true,
     .manifest_fingerprint = "abe0a1dfc253a7e3d5a04d693846e9ab90c273c5d4d4364e9c3ce1f16b90930a"},
    {.id = "linkedin",
     .display_name = "LinkedIn",
     .category = "Social",
     .auth_type = "oauth2",
     .actions = kLinkedinActions,
     .resource_kinds = kLinkedinKinds,
     .manifest_version = "0.1.0",
     .aliases = kLinkedinAliases,
     .docs_connect = "https://www.linkedin.com/developers/apps",
     .setup_guide_url =
         "https://learn.microsoft.com/en-us/linkedin/shared/authentication/authorization-code-flow",
     .official_base_url = "https://api.linkedin.com",
     .brand_color = "#0A66C2",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_common_apps_v2",
     .website_url = "https://www.linkedin.com",
     .local_asset = "/connection-brands/apps/linkedin.svg",
     .auth_label = "LinkedIn OAuth",
     .oauth = kLinkedinOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kLinkedinConfig,
     .credential_fields = kLinkedinCredentials,
     .action_ready = true,
     .manifest_fingerprint = "676978a1cf90eec3cbadbd651cd8b259d19ab3658d08e75342e9859f0321afbb"},
}};

}  // namespace

// The registration loop walks this span from front to back, so the row order is the catalog order.
// The rows hold views into the constant arrays above, all with static storage, and nothing has to
// be freed or kept alive by the caller. Three rows set action_ready: LaunchDarkly, Linear and
// LinkedIn, the same three that have request rows. A provider that gains its first request row
// needs the flag too. Only LinkedIn sets auth_type; the others rely on the default of the struct.
std::span<const GeneratedProvider> letter_l_providers() { return kProviders; }

}  // namespace nuvra::domain::connectors::provider_pool::generated
