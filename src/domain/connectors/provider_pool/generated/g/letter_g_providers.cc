// The letter-g providers as constant rows, in their registration order. Values that follow
// from the id are formed by the shared builder; everything else is written here.
#include "domain/connectors/provider_pool/generated/g/letter_g_rows.h"

#include <array>

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// GitHub
constexpr GeneratedAction kGithubActions[] = {
    {"repo.read", "Read repository", "repository", "repository_summary"},
    {"issue.search", "Search issues", "query", "issue_results"},
    {"pull_request.search", "Search pull requests", "query", "pull_request_results"},
};
// The key "repository" is repeated as the resource kind of all three GitHub entries in the
// letter-g listing, issue and pull request searches included, so renaming it here means renaming
// it there.
constexpr GeneratedResourceKind kGithubKinds[] = {
    {"repository", "GitHub repositories"},
};
// Other words for the provider, not its own id: unlike GitLab's list, this one leaves "github"
// out. The last alias is Chinese for a code repository, so the file has to stay UTF-8 encoded.
constexpr Sv kGithubAliases[] = {"repo", "repository", "issues", "pull requests", "代码库"};
// Fields use designated initializers, which C++ accepts only in the order the members are
// declared; a member that is left out keeps its default. GitHub has no connection config array, so
// this token is the one value its row asks for.
constexpr GeneratedField kGithubCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "GitHub API token",
     .description = "Read-only token used by Nuvra to call GitHub APIs through App Connections.",
     .order = 1,
     .secret = true,
     .doc_section = "credential"},
};

// GitLab
constexpr GeneratedAction kGitlabActions[] = {
    {"project.search", "Search GitLab projects", "query", "project_results"},
    {"issue.search", "Search GitLab issues", "query", "issue_results"},
};
// Both GitLab actions, project.search and issue.search, are listed under this single kind, so an
// issue search is mapped to a project and not to a kind of its own.
constexpr GeneratedResourceKind kGitlabKinds[] = {
    {"project", "GitLab projects"},
};
// Shares "repo", "issues" and the Chinese alias with GitHub, so an alias does not identify one
// provider. Only "gitlab" and "merge requests" set this list apart.
constexpr Sv kGitlabAliases[] = {"gitlab", "repo", "issues", "merge requests", "代码库"};
// The public half of the OAuth client. It is kept apart from the secret because the provider row
// takes the two through different members, connection_config and credential_fields.
constexpr GeneratedField kGitlabConfig[] = {
    {.key = "clientId",
     .type = "string",
     .title = "GitLab client ID",
     .description = "OAuth client ID for the GitLab app connected to Nuvra.",
     .order = 1,
     .secret = false,
     .doc_section = "oauth"},
};
// The secret half of the client. Its order is 2 because the numbering runs on from clientId in
// kGitlabConfig: the two arrays number their fields as one sequence.
constexpr GeneratedField kGitlabCredentials[] = {
    {.key = "clientSecret",
     .type = "password",
     .title = "GitLab client secret",
     .description =
         "OAuth client secret for exchanging GitLab authorization codes and refresh tokens.",
     .order = 2,
     .secret = true,
     .doc_section = "oauth"},
};
// A separate array because the OAuth row below only refers to its scopes and needs storage that
// lasts. It must agree with kReadApi in the listing, which names the scope both GitLab actions
// require.
constexpr Sv kGitlabOAuthScopes[] = {"read_api"};
// Each member is a key with either one text or a list of texts; only "scopes" uses the list.
// Refreshing goes to the same address as the first token exchange. With client_secret_post the
// client id and secret travel in the request body, not in a Basic header. S256 means the challenge
// is the base64url form of the verifier's SHA-256 hash: 32 bytes, so 43 characters without
// padding.
constexpr GeneratedOAuthMember kGitlabOAuth[] = {
    {.key = "authorizationUrl", .text = "https://gitlab.com/oauth/authorize"},
    {.key = "tokenUrl", .text = "https://gitlab.com/oauth/token"},
    {.key = "refreshTokenUrl", .text = "https://gitlab.com/oauth/token"},
    {.key = "scopes", .texts = kGitlabOAuthScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "S256"},
};

// Gleap
constexpr GeneratedAction kGleapActions[] = {
    {"account.read", "Read Gleap account status", "resource", "account_status"},
};
// The same key serves Gleap, GoDial and Gorgias, so a kind is not unique to a provider; only the
// title beside it changes.
constexpr GeneratedResourceKind kGleapKinds[] = {
    {"communication_account", "Gleap account"},
};
// The last two aliases are general words that Gorgias carries as well, so only "gleap" points to
// this provider alone.
constexpr Sv kGleapAliases[] = {"gleap", "customer support", "communication"};
// The address is an ordinary field with a default, so a connection can name a regional or
// self-hosted host instead. The default repeats official_base_url in the Gleap row, and the two
// have to be edited together.
constexpr GeneratedField kGleapConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Gleap API base URL.",
     .default_value = "https://www.gleap.io",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Comes after the base URL, which has order 1. The description speaks of a future executor, and
// the Gleap row accordingly leaves action_ready at its default where runnable providers such as
// GitHub set it to true.
constexpr GeneratedField kGleapCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Gleap credential",
     .description = "Least-privilege credential for a future Gleap read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// GoDial
constexpr GeneratedAction kGodialActions[] = {
    {"account.read", "Read GoDial account status", "resource", "account_status"},
};
// This key has to match the kind in GoDial's listing entry, where account.read is the single
// action.
constexpr GeneratedResourceKind kGodialKinds[] = {
    {"communication_account", "GoDial account"},
};
constexpr Sv kGodialAliases[] = {"godial", "communication", "communication"};
constexpr GeneratedField kGodialConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted GoDial API base URL.",
     .default_value = "https://godial.cc",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// Marked secret, unlike the base URL above, and placed in the "credential" section where the URL
// is in "advanced". The key name apiKey is shared by the token-based providers here, so code that
// reads it needs no case for GoDial.
constexpr GeneratedField kGodialCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "GoDial credential",
     .description = "Least-privilege credential for a future GoDial read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Google Ads
constexpr GeneratedAction kGoogleAdsActions[] = {
    {"ads.campaign.report", "Read Google Ads campaign", "query", "campaign_results"},
};
// Google Ads stops at actions, kinds and aliases, with no config or credential fields, because its
// row names "google" as the owner of an existing connection and uses no_auth.
constexpr GeneratedResourceKind kGoogleAdsKinds[] = {
    {"campaign", "Google Ads campaign"},
};
// Holds "report", which Google Analytics lists too, so that word alone does not choose between the
// two Google providers.
constexpr Sv kGoogleAdsAliases[] = {"google ads", "campaign", "report"};

// Google Analytics
constexpr GeneratedAction kGoogleAnalyticsActions[] = {
    {"analytics.report.read", "Read Google Analytics report", "query", "report_results"},
};
// The kind stays here with the provider although the letter-g listing has no entry for it: the
// report runs on the Google connection. A new action added here does not by itself call for a
// listing entry in this letter.
constexpr GeneratedResourceKind kGoogleAnalyticsKinds[] = {
    {"report", "Google Analytics report"},
};
// The full name is written with a space, while the id in the row is google_analytics with an
// underscore; the two spellings are not interchangeable as keys.
constexpr Sv kGoogleAnalyticsAliases[] = {"google analytics", "report", "read"};

// Gorgias
constexpr GeneratedAction kGorgiasActions[] = {
    {"account.read", "Read Gorgias account status", "resource", "account_status"},
};
// The title describes a provider account and not tickets or customers, in line with the one
// action, which reads account status.
constexpr GeneratedResourceKind kGorgiasKinds[] = {
    {"communication_account", "Gorgias account"},
};
// The same pattern as Gleap's list: the provider's name first, then the two general support words
// they have in common.
constexpr Sv kGorgiasAliases[] = {"gorgias", "customer support", "communication"};
// As with Gleap, the default is the same text as official_base_url in the Gorgias row. A default
// set here is only a starting value that the connection may replace, while the row's member
// belongs to the provider.
constexpr GeneratedField kGorgiasConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or self-hosted Gorgias API base URL.",
     .default_value = "https://www.gorgias.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// With the base URL this makes two fields, ordered 1 and 2. The Gorgias row has no action_ready
// either, so filling in the credential does not make account.read runnable by that flag.
constexpr GeneratedField kGorgiasCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Gorgias credential",
     .description = "Least-privilege credential for a future Gorgias read-only executor.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Grafana Cloud
constexpr GeneratedAction kGrafanaCloudActions[] = {
    {"datasource.list", "List Grafana Cloud data sources", "resource", "datasource_results"},
    {"dashboard.search", "Search Grafana Cloud dashboards", "query", "dashboard_results"},
};
// Both Grafana actions hang on this one kind, dashboard.search included. They are told apart by
// scope instead: datasources:read for the first and dashboards:read for the second in the listing.
constexpr GeneratedResourceKind kGrafanaCloudKinds[] = {
    {"datasource", "Grafana Cloud datasource"},
};
// These cover data sources only, although the provider also offers a dashboard search;
// "datasource" is the same word as the kind's key.
constexpr Sv kGrafanaCloudAliases[] = {"grafana cloud", "datasource", "datasource list"};
// Every stack has its own host, so this field gives an example where Gleap, GoDial and Gorgias
// give a default_value, and the Grafana row sets no official_base_url. The URL must therefore come
// from the connection. The description asks for it without an API path suffix, so the path is not
// part of the stored value.
constexpr GeneratedField kGrafanaCloudConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "HTTPS URL for the Grafana Cloud stack, without an API path suffix.",
     .example = "https://your-stack.grafana.net",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// One token serves both actions, so it needs read access to data sources and to dashboards. A
// token with only the first would cover datasource.list but not dashboard.search.
constexpr GeneratedField kGrafanaCloudCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Grafana service account token",
     .description =
         "Least-privilege service account token with data source and dashboard read access.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Greenhouse
constexpr GeneratedAction kGreenhouseActions[] = {
    {"candidate.search", "Read Greenhouse candidate", "resource", "candidate_results"},
};
// The key matches the kind of candidate.search in the listing, the single action Greenhouse has.
constexpr GeneratedResourceKind kGreenhouseKinds[] = {
    {"candidate", "Greenhouse candidate"},
};
// "candidate" and "search" are the two halves of the action name candidate.search, in the same way
// Gusto's aliases split employee.list.
constexpr Sv kGreenhouseAliases[] = {"greenhouse", "candidate", "search"};
// Greenhouse has no connection config array, so its address is not a field the connection fills
// in; the row's official_base_url is the only address given for it here.
constexpr GeneratedField kGreenhouseCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Greenhouse API credential",
     .description = "Least-privilege read credential for Greenhouse.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// Gusto
constexpr GeneratedAction kGustoActions[] = {
    {"employee.list", "Read Gusto employee", "query", "employee_results"},
};
// Singular like its key, while the action beneath it is a list: the kind names the sort of record,
// not the number returned.
constexpr GeneratedResourceKind kGustoKinds[] = {
    {"employee", "Gusto employee"},
};
// Formed like the Greenhouse aliases, with the id first and then the two parts of employee.list.
constexpr Sv kGustoAliases[] = {"gusto", "employee", "list"};
// Gusto follows GitLab's OAuth layout: the client id is a plain string outside the credential
// fields, and both halves carry the "oauth" section so that they can be shown together.
constexpr GeneratedField kGustoConfig[] = {
    {.key = "clientId",
     .type = "string",
     .title = "Gusto client ID",
     .description = "OAuth client ID for Gusto.",
     .order = 1,
     .secret = false,
     .doc_section = "oauth"},
};
// Only this half is marked secret and typed as a password. The row hands it over through
// credential_fields, so moving it into kGustoConfig would put it among the plain settings.
constexpr GeneratedField kGustoCredentials[] = {
    {.key = "clientSecret",
     .type = "password",
     .title = "Gusto client secret",
     .description = "OAuth client secret for Gusto.",
     .order = 3,
     .secret = true,
     .doc_section = "oauth"},
};
// The same text as kEmployeesRead in the listing. The two arrays are separate constants with
// nothing tying them together at compile time, so a change to one has to be carried over by hand.
constexpr Sv kGustoOAuthScopes[] = {"employees:read"};
// Uses the same eight keys as GitLab's block, and apart from the addresses and the scope list the
// values are equal too: scopes joined by a space, client_secret_post, form encoding and S256. Both
// rows pair this block with auth_type "oauth2" and delivery_mode "byo_oauth", so a new OAuth
// provider needs those two members set as well as the block.
constexpr GeneratedOAuthMember kGustoOAuth[] = {
    {.key = "authorizationUrl", .text = "https://api.gusto.com/oauth/authorize"},
    {.key = "tokenUrl", .text = "https://api.gusto.com/oauth/token"},
    {.key = "refreshTokenUrl", .text = "https://api.gusto.com/oauth/token"},
    {.key = "scopes", .texts = kGustoOAuthScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "S256"},
};

// In registration order.
constexpr std::array<GeneratedProvider, 10> kProviders = {{
    {.id = "github",
     .display_name = "GitHub",
     .category = "Developer Tools",
     .actions = kGithubActions,
     .resource_kinds = kGithubKinds,
     .aliases = kGithubAliases,
     .docs_connect =
         "https://docs.github.com/en/apps/oauth-apps/building-oauth-apps/authorizing-oauth-apps",
     .setup_guide_url = "https://docs.github.com/en/authentication/"
                        "keeping-your-account-and-data-secure/managing-your-personal-access-tokens",
     .official_base_url = "https://api.github.com",
     .brand_color = "#24292F",
     .pack_tier = "commercial_readonly_seed",
     .provider_pack = "nuvra_core_business_apps_v1",
     .website_url = "https://github.com",
     .local_asset = "/connection-brands/apps/github.svg",
     .auth_label = "GitHub token",
     .credential_fields = kGithubCredentials,
     .action_ready = true,
     .manifest_fingerprint = "914c8b97e32de40157929bbd96c089c5f54deb4ab4fab8c7060fe490897c435d"},
    {.id = "gitlab",
     .display_name = "GitLab",
     .category = "Developer Tools",
     .auth_type = "oauth2",
     .actions = kGitlabActions,
     .resource_kinds = kGitlabKinds,
     .manifest_version = "0.2.0",
     .aliases = kGitlabAliases,
     .docs_connect = "https://docs.gitlab.com/api/oauth2/",
     .setup_guide_url = "https://docs.gitlab.com/api/rest/",
     .official_base_url = "https://gitlab.com",
     .brand_color = "#FC6D26",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://gitlab.com",
     .local_asset = "/connection-brands/apps/gitlab.svg",
     .auth_label = "GitLab OAuth",
     .oauth = kGitlabOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kGitlabConfig,
     .credential_fields = kGitlabCredentials,
     .action_ready = true,
     .manifest_fingerprint = "72c4c96c8219685c22853858b7b4e781e9418e5cc8207db5750e3087d2927a70"},
    {.id = "gleap",
     .display_name = "Gleap",
     .category = "Customer Support",
     .actions = kGleapActions,
     .resource_kinds = kGleapKinds,
     .aliases = kGleapAliases,
     .docs_connect = "https://www.gleap.io",
     .setup_guide_url = "https://www.gleap.io",
     .official_base_url = "https://www.gleap.io",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://www.gleap.io",
     .local_asset = "/connection-brands/apps/gleap.svg",
     .auth_label = "Gleap connection credential",
     .connection_config = kGleapConfig,
     .credential_fields = kGleapCredentials,
     .manifest_fingerprint = "41e6e86abde05a5d11be9cddaad3df94633fbe43e9bd1a2a08da662c99786cee"},
    {.id = "godial",
     .display_name = "GoDial",
     .category = "Communication",
     .actions = kGodialActions,
     .resource_kinds = kGodialKinds,
     .aliases = kGodialAliases,
     .docs_connect = "https://godial.cc",
     .setup_guide_url = "https://godial.cc",
     .official_base_url = "https://godial.cc",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://godial.cc",
     .local_asset = "/connection-brands/apps/godial.png",
     .auth_label = "GoDial connection credential",
     .connection_config = kGodialConfig,
     .credential_fields = kGodialCredentials,
     .manifest_fingerprint = "9d280f8cdf4e44a437d5872dbab9868f8cfa9b2c93c8a610e9d763921810ea51"},
    {.id = "google_ads",
     .display_name = "Google Ads",
     .category = "Marketing",
     .auth_type = "no_auth",
     .actions = kGoogleAdsActions,
     .resource_kinds = kGoogleAdsKinds,
     .manifest_version = "1.0.0",
     .aliases = kGoogleAdsAliases,
     .docs_connect = "https://developers.google.com/google-ads/api/docs/start",
     .setup_guide_url = "https://developers.google.com/google-ads/api/docs/start",
     .official_base_url = "https://googleads.googleapis.com",
     .brand_color = "#4F6BFF",
     .pack_tier = "high_value_action_ready_v1",
     .provider_pack = "nuvra_use_case_apps_v1",
     .website_url = "https://ads.google.com",
     .local_asset = "/connection-brands/apps/google_ads.svg",
     .auth_label = "Uses the existing Google Workspace connection",
     .auth_secret = false,
     .delivery_mode = "no_auth",
     .action_ready = true,
     .manifest_fingerprint = "e7a4fa751ec5ba35833b9c86848e6ca877b66380c1d52f0e1fc76a930039d728",
     .existing_connection_owner = "google"},
    {.id = "google_analytics",
     .display_name = "Google Analytics",
     .category = "Data",
     .auth_type = "no_auth",
     .actions = kGoogleAnalyticsActions,
     .resource_kinds = kGoogleAnalyticsKinds,
     .manifest_version = "1.0.0",
     .aliases = kGoogleAnalyticsAliases,
     .docs_connect = "https://developers.google.com/analytics/devguides/reporting/data/v1",
     .setup_guide_url = "https://developers.google.com/analytics/devguides/reporting/data/v1",
     .official_base_url = "https://analyticsdata.googleapis.com",
     .brand_color = "#4F6BFF",
     .pack_tier = "high_value_action_ready_v1",
     .provider_pack = "nuvra_use_case_apps_v1",
     .website_url = "https://analytics.google.com",
     .local_asset = "/connection-brands/apps/google_analytics.svg",
     .auth_label = "Uses the existing Google Workspace connection",
     .auth_secret = false,
     .delivery_mode = "no_auth",
     .action_ready = true,
     .manifest_fingerprint = "9848449fae8f9a12a5511beeae61119682bf15ba33aee14c743a3ada71896d57",
     .existing_connection_owner = "google"},
    {.id = "gorgias",
     .display_name = "Gorgias",
     .category = "Customer Support",
     .actions = kGorgiasActions,
     .resource_kinds = kGorgiasKinds,
     .aliases = kGorgiasAliases,
     .docs_connect = "https://www.gorgias.com",
     .setup_guide_url = "https://www.gorgias.com",
     .official_base_url = "https://www.gorgias.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_communication_catalog_v1",
     .provider_pack = "nuvra_communication_apps_v1",
     .website_url = "https://www.gorgias.com",
     .local_asset = "/connection-brands/apps/gorgias.png",
     .auth_label = "Gorgias connection credential",
     .connection_config = kGorgiasConfig,
     .credential_fields = kGorgiasCredentials,
     .manifest_fingerprint = "cf323d16acbcb9cc986720e6aa30cff7658336badbeb41cad84154149c196923"},
    {.id = "grafana_cloud",
     .display_name = "Grafana Cloud",
     .category = "Observability",
     .actions = kGrafanaCloudActions,
     .resource_kinds = kGrafanaCloudKinds,
     .manifest_version = "0.2.0",
     .aliases = kGrafanaCloudAliases,
     .docs_connect = "https://grafana.com/docs/grafana/latest/administration/service-accounts/",
     .setup_guide_url = "https://grafana.com/docs/grafana-cloud/developer-resources/api-reference/",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_data_readonly_v1",
     .provider_pack = "nuvra_data_apps_v1",
     .website_url = "https://grafana.com",
     .local_asset = "/connection-brands/apps/grafana_cloud.svg",
     .auth_label = "Grafana Cloud API credential",
     .connection_config = kGrafanaCloudConfig,
     .credential_fields = kGrafanaCloudCredentials,
     .action_ready = true,
     .manifest_fingerprint = "fecf6123e20a971887a06fa0cf934335e5f0e3fffea69154985bbde553f1133e"},
    {.id = "greenhouse",
     .display_name = "Greenhouse",
     .category = "Productivity",
     .actions = kGreenhouseActions,
     .resource_kinds = kGreenhouseKinds,
     .manifest_version = "1.0.0",
     .aliases = kGreenhouseAliases,
     .docs_connect = "https://developers.greenhouse.io/harvest.html",
     .setup_guide_url = "https://developers.greenhouse.io/harvest.html",
     .official_base_url = "https://harvest.greenhouse.io",
     .brand_color = "#4F6BFF",
     .pack_tier = "high_value_action_ready_v1",
     .provider_pack = "nuvra_use_case_apps_v1",
     .website_url = "https://www.greenhouse.com",
     .local_asset = "/connection-brands/apps/greenhouse.svg",
     .auth_label = "Greenhouse API credential",
     .credential_fields = kGreenhouseCredentials,
     .action_ready = true,
     .manifest_fingerprint = "7c32eb88a106576d1d20b5db74f342f0c311a273aaa8fcd4cfe09fa25fa8a1fc"},
    {.id = "gusto",
     .display_name = "Gusto",
     .category = "Productivity",
     .auth_type = "oauth2",
     .actions = kGustoActions,
     .resource_kinds = kGustoKinds,
     .manifest_version = "1.0.0",
     .aliases = kGustoAliases,
     .docs_connect = "https://docs.gusto.com/embedded-payroll/docs/introduction",
     .setup_guide_url = "https://docs.gusto.com/embedded-payroll/docs/introduction",
     .official_base_url = "https://api.gusto-demo.com",
     .brand_color = "#4F6BFF",
     .pack_tier = "high_value_action_ready_v1",
     .provider_pack = "nuvra_use_case_apps_v1",
     .website_url = "https://gusto.com",
     .local_asset = "/connection-brands/apps/gusto.svg",
     .auth_label = "Gusto OAuth",
     .oauth = kGustoOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kGustoConfig,
     .credential_fields = kGustoCredentials,
     .action_ready = true,
     .manifest_fingerprint = "3b1d9b1ffb9e154e84681064d8f35b2b9ade40028531a880819e3063679aac69"},
}};

}  // namespace

// Returns a view, not a copy. kProviders is a constant with static storage and the arrays its rows
// refer to are too, so the span stays valid for the whole run. Its order is the registration
// order, since register_provider_pool_g walks it from front to back. The array size is written as
// 10, so adding a provider means raising it, and removing one without lowering it would leave a
// blank row with an empty id that would still be registered.
std::span<const GeneratedProvider> letter_g_providers() { return kProviders; }

}  // namespace nuvra::domain::connectors::provider_pool::generated
