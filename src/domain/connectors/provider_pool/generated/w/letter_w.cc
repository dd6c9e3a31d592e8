// The letter-w providers as constant rows, their registration and the letter's install.
#include "domain/connectors/provider_pool/generated/w/letter_w.h"

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/generated/generated_provider.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// Constant tables describe fifteen providers, and two functions turn them into catalog entries and
// connect the letter to the pool. Each provider has its own arrays of actions, resource kinds,
// aliases, config fields and credential fields, and the three OAuth providers add a list of OAuth
// members; a kProviders row joins these with the id, texts and URLs. register_provider_pool_w
// passes the rows in order to build_generated_provider. install_provider_pool_letter_w builds
// nothing itself: it hands over the addresses of the lookup, listing and registration functions
// under the key 'w'.
constexpr Sv kCommunicationTier = "commercial_communication_catalog_v1";
// Tier and pack go in pairs: the five rows that take kCommunicationTier take this pack too. These
// are the rows whose action comes from account_read.
constexpr Sv kCommunicationPack = "nuvra_communication_apps_v1";
// Eight rows use this tier, each with kCollaborationPack. Webflow and Workday belong to neither
// pair and write their own tier and pack straight into their rows.
constexpr Sv kCollaborationTier = "commercial_collaboration_readonly_v1";
constexpr Sv kCollaborationPack = "nuvra_collaboration_apps_v1";

// Builds the one action that the five communication-tier providers share, so only the label
// differs between them. The values are positional: action name, label, input kind, output kind.
// The label is a view and its text is not copied here, so callers pass string literals, which last
// for the whole program.
constexpr GeneratedAction account_read(Sv label) {
  return {"account.read", label, "resource", "account_status"};
}

// waboxapp
constexpr GeneratedAction kWaboxappActions[] = {account_read("Read waboxapp account status")};
// The first value is the kind's key and the second its title. The key communication_account is the
// same for the five providers that use account_read, and only the title names the provider.
constexpr GeneratedResourceKind kWaboxappKinds[] = {{"communication_account", "waboxapp account"}};
// In the communication tier the aliases are the display name, the category and the word
// communication, all in lower case. The category here is Communication, so the word appears twice;
// the repeat is part of the data and is not to be tidied away.
constexpr Sv kWaboxappAliases[] = {"waboxapp", "communication", "communication"};
// The second argument is the default address and equals official_base_url in the row below. The
// two are separate literals, so a change to one has to be made to the other as well.
constexpr GeneratedField kWaboxappConfig[] = {
    base_url_field("Official, regional, workspace, or self-hosted waboxapp API base URL.",
                   "https://www.waboxapp.com")};
// The description speaks of a future executor, in line with the row, which does not set
// action_ready.
constexpr GeneratedField kWaboxappCredentials[] = {api_key_field(
    "waboxapp credential", "Least-privilege credential for a future waboxapp read-only executor.")};

// WakaTime
constexpr GeneratedAction kWakatimeActions[] = {
    {"project.list", "List WakaTime projects", "resource", "code_project_results"}};
// The kind is narrower than the action's noun: the action is project.list, but what it yields is
// filed as code_project.
constexpr GeneratedResourceKind kWakatimeKinds[] = {{"code_project", "WakaTime code project"}};
// In the collaboration tier the aliases are the name, then the kind and the action with their
// separators turned into spaces: code_project gives "code project" and project.list gives "project
// list".
constexpr Sv kWakatimeAliases[] = {"wakatime", "code project", "project list"};
// An OAuth provider splits its pair of client values: the ID is a config field, while the secret
// goes among the credentials. There is no base URL field here, so a connection isn't asked for a
// host; the row carries a fixed one.
constexpr GeneratedField kWakatimeConfig[] = {client_id_field(
    "WakaTime client ID", "OAuth client ID for the WakaTime app connected to Nuvra.")};
// No further argument is passed after the description, unlike the Webflow and Workday secrets,
// which pass a 3. This field therefore keeps the helper's default.
constexpr GeneratedField kWakatimeCredentials[] = {client_secret_field(
    "WakaTime client secret",
    "OAuth client secret used to exchange and refresh WakaTime read-only access tokens.")};
// This is one scope whose name contains a dot, not two scopes. A second scope would be a second
// array element, and the separator is given apart from the list in the OAuth members.
constexpr Sv kWakatimeScopes[] = {"read_stats.projects"};
// Members are key and value pairs: single values use .text, and only the scopes use .texts because
// they form a list. The token and refresh addresses are the same endpoint but are written out
// separately, so both need changing if it moves. The pkce value is none, whereas Webflow and
// Workday use S256.
constexpr GeneratedOAuthMember kWakatimeOAuth[] = {
    {.key = "authorizationUrl", .text = "https://wakatime.com/oauth/authorize"},
    {.key = "tokenUrl", .text = "https://wakatime.com/oauth/token"},
    {.key = "refreshTokenUrl", .text = "https://wakatime.com/oauth/token"},
    {.key = "scopes", .texts = kWakatimeScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "none"},
};

// Webflow
constexpr GeneratedAction kWebflowActions[] = {
    {"site.list", "Read Webflow site", "resource", "site_results"}};
// Here the kind and the noun of the action site.list are the same word, so the catalog shows one
// name for both.
constexpr GeneratedResourceKind kWebflowKinds[] = {{"site", "Webflow site"}};
// The aliases follow another pattern from the collaboration tier: the action is split into its two
// halves, so site.list gives "site" and "list" rather than "site list". Workday, which has the
// same tier, does likewise.
constexpr Sv kWebflowAliases[] = {"webflow", "site", "list"};
// The client ID is the only config value. The API host is fixed in the row and is not offered as a
// field.
constexpr GeneratedField kWebflowConfig[] = {
    client_id_field("Webflow client ID", "OAuth client ID for Webflow.")};
// The 3 is passed although there is just one config field before it, so it is not a count of the
// fields. Workday's secret has the same 3 after two config fields.
constexpr GeneratedField kWebflowCredentials[] = {
    client_secret_field("Webflow client secret", "OAuth client secret for Webflow.", 3)};
// The scope names the resource and the right with a colon, in the provider's own spelling. It
// covers reading sites, which is what the single action site.list does.
constexpr Sv kWebflowScopes[] = {"sites:read"};
// No refresh endpoint of its own.
constexpr GeneratedOAuthMember kWebflowOAuth[] = {
    {.key = "authorizationUrl", .text = "https://webflow.com/oauth/authorize"},
    {.key = "tokenUrl", .text = "https://api.webflow.com/oauth/access_token"},
    {.key = "scopes", .texts = kWebflowScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "S256"},
};

// WebinarJam
constexpr GeneratedAction kWebinarjamActions[] = {account_read("Read WebinarJam account status")};
// The same key as waboxapp's kind with another title. Anything that needs to tell these providers
// apart has to use the provider id as well as the kind.
constexpr GeneratedResourceKind kWebinarjamKinds[] = {
    {"communication_account", "WebinarJam account"}};
// The category in the row is Meetings, so the middle alias is "meetings" and no word is repeated,
// unlike the aliases of waboxapp.
constexpr Sv kWebinarjamAliases[] = {"webinarjam", "meetings", "communication"};
// This address is also the row's documentation, setup, official and website URL. Each is a literal
// of its own, so moving the host means five edits.
constexpr GeneratedField kWebinarjamConfig[] = {
    base_url_field("Official, regional, workspace, or self-hosted WebinarJam API base URL.",
                   "https://home.webinarjam.com")};
// The label in the row says "connection credential" while this title says only "credential". The
// five communication-tier providers share that difference; the API-key providers of the
// collaboration tier use one text for both.
constexpr GeneratedField kWebinarjamCredentials[] = {
    api_key_field("WebinarJam credential",
                  "Least-privilege credential for a future WebinarJam read-only executor.")};

// Webvizio
constexpr GeneratedAction kWebvizioActions[] = {
    {"project.list", "List Webvizio projects", "resource", "project_results"}};
// Kind and action noun agree here, project and project.list, so the aliases hold "project" and
// "project list" without a qualifying word such as WakaTime's "code".
constexpr GeneratedResourceKind kWebvizioKinds[] = {{"project", "Webvizio project"}};
constexpr Sv kWebvizioAliases[] = {"webvizio", "project", "project list"};
// The default is the API host, which differs from the webvizio.com address that the row uses for
// documentation, setup and website. It has to match official_base_url, not those.
constexpr GeneratedField kWebvizioConfig[] = {base_url_field(
    "Official or account-specific Webvizio API base URL.", "https://api.webvizio.com")};
// The title is the same text as auth_label in the row, so the two are to be changed together.
constexpr GeneratedField kWebvizioCredentials[] = {
    api_key_field("Webvizio API credential", "Least-privilege read-only credential for Webvizio.")};

// WeCom Bot
constexpr GeneratedAction kWecomBotActions[] = {account_read("Read WeCom Bot account status")};
// The title takes the display name with its space and capitals. The row's id is wecom_bot, with an
// underscore, and that form is used for the id and the asset file name.
constexpr GeneratedResourceKind kWecomBotKinds[] = {{"communication_account", "WeCom Bot account"}};
// The first alias comes from the display name, not the id: "WeCom Bot" gives "wecom bot" with a
// space. The id wecom_bot is not among the aliases.
constexpr Sv kWecomBotAliases[] = {"wecom bot", "communication", "communication"};
// The default repeats the address that the row gives as official_base_url, and also as
// documentation, setup and website URL.
constexpr GeneratedField kWecomBotConfig[] = {
    base_url_field("Official, regional, workspace, or self-hosted WeCom Bot API base URL.",
                   "https://developer.work.weixin.qq.com")};
constexpr GeneratedField kWecomBotCredentials[] = {
    api_key_field("WeCom Bot credential",
                  "Least-privilege credential for a future WeCom Bot read-only executor.")};

// WhatsApp
constexpr GeneratedAction kWhatsappActions[] = {account_read("Read WhatsApp account status")};
// One of the five kinds keyed communication_account. The action account.read gives account_status
// for it, so the entry concerns the account itself and not its messages.
constexpr GeneratedResourceKind kWhatsappKinds[] = {{"communication_account", "WhatsApp account"}};
// Communication is both the category and the closing word of this tier, so it appears twice, as it
// does for waboxapp and WeCom Bot.
constexpr Sv kWhatsappAliases[] = {"whatsapp", "communication", "communication"};
// The default equals the row's official_base_url. It is the same host as the row's documentation
// address, so the two can't be told apart by value.
constexpr GeneratedField kWhatsappConfig[] = {
    base_url_field("Official, regional, workspace, or self-hosted WhatsApp API base URL.",
                   "https://developers.facebook.com")};
constexpr GeneratedField kWhatsappCredentials[] = {api_key_field(
    "WhatsApp credential", "Least-privilege credential for a future WhatsApp read-only executor.")};

// Woodpecker: its brand name is its web domain.
constexpr GeneratedAction kWoodpeckerActions[] = {
    account_read("Read Woodpecker.co account status")};
// The title keeps the ".co" of the display name, while the row's id is plain woodpecker.
constexpr GeneratedResourceKind kWoodpeckerKinds[] = {
    {"communication_account", "Woodpecker.co account"}};
// Since the aliases start from the display name, the first is "woodpecker.co", and the bare id is
// not in the list. The category Sales supplies the middle word.
constexpr Sv kWoodpeckerAliases[] = {"woodpecker.co", "sales", "communication"};
// The host is the brand name itself, so the same characters serve as a name in the description and
// as an address in the default. Only the address has to agree with official_base_url.
constexpr GeneratedField kWoodpeckerConfig[] = {
    base_url_field("Official, regional, workspace, or self-hosted Woodpecker.co API base URL.",
                   "https://woodpecker.co")};
constexpr GeneratedField kWoodpeckerCredentials[] = {
    api_key_field("Woodpecker.co credential",
                  "Least-privilege credential for a future Woodpecker.co read-only executor.")};

// WordPress: no fixed API host; each connection names its site.
constexpr GeneratedAction kWordpressActions[] = {
    {"post.list", "List WordPress posts", "resource", "post_results"}};
// The row for this kind sets action_ready and a manifest version of 0.2.0, the same version the
// letter-v tests expect for Vercel.
constexpr GeneratedResourceKind kWordpressKinds[] = {{"post", "WordPress post"}};
// The collaboration pattern again: name, kind, then the action post.list as "post list".
constexpr Sv kWordpressAliases[] = {"wordpress", "post", "post list"};
constexpr GeneratedField kWordpressConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "HTTPS origin for the WordPress site, without the /wp-json path suffix.",
     .example = "https://example.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
// WordPress takes two credentials where the other providers take one, since an application
// password belongs to a user. The order values 2 and 3 carry on from the base URL's 1, so the
// numbering runs across both arrays. The username is marked secret even though its type is string:
// type and secrecy are set independently, and changing one does not change the other.
constexpr GeneratedField kWordpressCredentials[] = {
    {.key = "username",
     .type = "string",
     .title = "WordPress username",
     .description = "WordPress user associated with the application password.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
    {.key = "applicationPassword",
     .type = "password",
     .title = "WordPress application password",
     .description = "Application password limited to the connected WordPress site.",
     .order = 3,
     .secret = true,
     .doc_section = "credential"},
};

// Workable
constexpr GeneratedAction kWorkableActions[] = {
    {"job.list", "List Workable jobs", "resource", "job_results"}};
// The key is job and the action job.list. The row sets action_ready, unlike most API-key rows of
// this letter.
constexpr GeneratedResourceKind kWorkableKinds[] = {{"job", "Workable job"}};
constexpr Sv kWorkableAliases[] = {"workable", "job", "job list"};
// The text says only "Official", without the "or account-specific" found in Webvizio's or Wrike's.
// The default is the same address as the row's website, not an api host.
constexpr GeneratedField kWorkableConfig[] = {
    base_url_field("Official Workable API base URL.", "https://www.workable.com")};
// The description limits the token to reading job metadata, which agrees with the one action,
// job.list. If an action with a wider reach were added, this text would have to change too.
constexpr GeneratedField kWorkableCredentials[] = {api_key_field(
    "Workable API credential", "Workable API token used only for bounded job metadata reads.")};

// Workday
constexpr GeneratedAction kWorkdayActions[] = {
    {"worker.search", "Read Workday worker", "query", "worker_results"}};
// The matching action is worker.search. It is the only action in the letter whose input kind is
// query; the others take a resource.
constexpr GeneratedResourceKind kWorkdayKinds[] = {{"worker", "Workday worker"}};
// Built like Webflow's: worker.search is split into "worker" and "search", not joined as "worker
// search".
constexpr Sv kWorkdayAliases[] = {"workday", "worker", "search"};
// Workday is the only OAuth provider here that also asks for a base URL. The address depends on
// the account, so nullopt stands where others give a default, and official_base_url in the row is
// nullopt as well. The 2 places this field after the client ID and before the secret, which passes
// 3.
constexpr GeneratedField kWorkdayConfig[] = {
    client_id_field("Workday client ID", "OAuth client ID for Workday."),
    base_url_field("Account-specific Workday API base URL.", std::nullopt, 2),
};
// The 3 continues the numbering from the config array, where the base URL has 2. A config field
// added there would call for a new number here.
constexpr GeneratedField kWorkdayCredentials[] = {
    client_secret_field("Workday client secret", "OAuth client secret for Workday.", 3)};
// The plural workers is the scope's own spelling; the kind and the action use the singular worker.
// The two are unrelated strings and must not be aligned.
constexpr Sv kWorkdayScopes[] = {"workers:read"};
// Unlike Webflow's list this one has a refreshTokenUrl, equal to the token address. The
// authorization and token hosts are fixed even though the API base URL varies by account, so only
// the API calls depend on what the connection supplies.
constexpr GeneratedOAuthMember kWorkdayOAuth[] = {
    {.key = "authorizationUrl", .text = "https://auth.workday.com/oauth2/authorize"},
    {.key = "tokenUrl", .text = "https://auth.workday.com/oauth2/token"},
    {.key = "refreshTokenUrl", .text = "https://auth.workday.com/oauth2/token"},
    {.key = "scopes", .texts = kWorkdayScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "S256"},
};

// Workiom
constexpr GeneratedAction kWorkiomActions[] = {
    {"app.list", "List Workiom applications", "resource", "business_app_results"}};
// The key business_app is more specific than the action app.list, so the kind can't be worked out
// from the action name.
constexpr GeneratedResourceKind kWorkiomKinds[] = {{"business_app", "Workiom business app"}};
// The two forms show side by side: "business app" from the kind and "app list" from the action.
constexpr Sv kWorkiomAliases[] = {"workiom", "business app", "app list"};
// The default is the api host and must stay equal to official_base_url; the row's other addresses
// use the bare domain.
constexpr GeneratedField kWorkiomConfig[] = {base_url_field(
    "Official or account-specific Workiom API base URL.", "https://api.workiom.com")};
// The title doubles as the row's auth_label. The row does not set action_ready, so the credential
// is described without a ready action behind it.
constexpr GeneratedField kWorkiomCredentials[] = {
    api_key_field("Workiom API credential", "Least-privilege read-only credential for Workiom.")};

// Workpath
constexpr GeneratedAction kWorkpathActions[] = {
    {"objective.list", "List Workpath objectives", "resource", "objective_results"}};
// The kind objective is the noun of objective.list. The action's output is objective_results, a
// third string that is set by hand and not derived from the kind.
constexpr GeneratedResourceKind kWorkpathKinds[] = {{"objective", "Workpath objective"}};
constexpr Sv kWorkpathAliases[] = {"workpath", "objective", "objective list"};
// The api host appears here and as official_base_url, while the row's documentation, setup and
// website addresses use the www host.
constexpr GeneratedField kWorkpathConfig[] = {base_url_field(
    "Official or account-specific Workpath API base URL.", "https://api.workpath.com")};
// The wording for this tier asks for a read-only credential, in keeping with the single listing
// action.
constexpr GeneratedField kWorkpathCredentials[] = {
    api_key_field("Workpath API credential", "Least-privilege read-only credential for Workpath.")};

// Worksnaps
constexpr GeneratedAction kWorksnapsActions[] = {
    {"project.list", "List Worksnaps projects", "resource", "time_project_results"}};
// The key time_project keeps these apart from the project kind of Webvizio and the code_project
// kind of WakaTime, although the three share the action name project.list. That action name is
// therefore unique only together with a provider id.
constexpr GeneratedResourceKind kWorksnapsKinds[] = {{"time_project", "Worksnaps time project"}};
// The last alias, "project list", is also an alias of WakaTime and Webvizio, so a search by it
// alone matches more than one provider. The first alias is the one that singles out Worksnaps.
constexpr Sv kWorksnapsAliases[] = {"worksnaps", "time project", "project list"};
// As with Workpath, the default is the api host and repeats official_base_url, while the
// documentation lives under the www host.
constexpr GeneratedField kWorksnapsConfig[] = {base_url_field(
    "Official or account-specific Worksnaps API base URL.", "https://api.worksnaps.com")};
// The title matches auth_label in the row, as for the other API-key providers of this tier.
constexpr GeneratedField kWorksnapsCredentials[] = {api_key_field(
    "Worksnaps API credential", "Least-privilege read-only credential for Worksnaps.")};

// Wrike
constexpr GeneratedAction kWrikeActions[] = {
    {"folder.list", "List Wrike folders", "resource", "project_folder_results"}};
// The kind is project_folder although the action is folder.list; the longer key says what sort of
// folder is meant.
constexpr GeneratedResourceKind kWrikeKinds[] = {{"project_folder", "Wrike project folder"}};
constexpr Sv kWrikeAliases[] = {"wrike", "project folder", "folder list"};
// The default is the www host, the same as official_base_url and the website in the row, and not
// an api host as for Worksnaps or Workpath.
constexpr GeneratedField kWrikeConfig[] = {
    base_url_field("Official or account-specific Wrike API base URL.", "https://www.wrike.com")};
// The row sets action_ready for this provider. Among the API-key rows only WordPress and Workable
// do the same.
constexpr GeneratedField kWrikeCredentials[] = {
    api_key_field("Wrike API credential", "Least-privilege read-only credential for Wrike.")};

// In registration order.
constexpr GeneratedProvider kProviders[] = {
    {.id = "waboxapp",
     .display_name = "waboxapp",
     .category = "Communication",
     .actions = kWaboxappActions,
     .resource_kinds = kWaboxappKinds,
     .aliases = kWaboxappAliases,
     .docs_connect = "https://www.waboxapp.com",
     .setup_guide_url = "https://www.waboxapp.com",
     .official_base_url = "https://www.waboxapp.com",
     .brand_color = "#4F6BED",
     .pack_tier = kCommunicationTier,
     .provider_pack = kCommunicationPack,
     .website_url = "https://www.waboxapp.com",
     .local_asset = "/connection-brands/apps/waboxapp.png",
     .auth_label = "waboxapp connection credential",
     .connection_config = kWaboxappConfig,
     .credential_fields = kWaboxappCredentials,
     .manifest_fingerprint = "f7dbeacaf16fcf2062655fb36e4aec104421ed43d15f2e1f83f7c7c46bca0d20"},
    {.id = "wakatime",
     .display_name = "WakaTime",
     .category = "Developer",
     .auth_type = "oauth2",
     .actions = kWakatimeActions,
     .resource_kinds = kWakatimeKinds,
     .aliases = kWakatimeAliases,
     .docs_connect = "https://wakatime.com/developers#authentication",
     .setup_guide_url = "https://wakatime.com/developers",
     .official_base_url = "https://api.wakatime.com",
     .brand_color = "#4F6BED",
     .pack_tier = kCollaborationTier,
     .provider_pack = kCollaborationPack,
     .website_url = "https://wakatime.com",
     .local_asset = "/connection-brands/apps/wakatime.svg",
     .auth_label = "WakaTime OAuth",
     .oauth = kWakatimeOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kWakatimeConfig,
     .credential_fields = kWakatimeCredentials,
     .action_ready = true,
     .manifest_fingerprint = "785dccc3a9834bf667111ee0c3d77624248fc6798b9f3d1809637beac50bf744"},
    {.id = "webflow",
     .display_name = "Webflow",
     .category = "Marketing",
     .auth_type = "oauth2",
     .actions = kWebflowActions,
     .resource_kinds = kWebflowKinds,
     .manifest_version = "1.0.0",
     .aliases = kWebflowAliases,
     .docs_connect = "https://developers.webflow.com/data/reference/rest-introduction",
     .setup_guide_url = "https://developers.webflow.com/data/reference/rest-introduction",
     .official_base_url = "https://api.webflow.com",
     .brand_color = "#4F6BFF",
     .pack_tier = "high_value_action_ready_v1",
     .provider_pack = "nuvra_use_case_apps_v1",
     .website_url = "https://webflow.com",
     .local_asset = "/connection-brands/apps/webflow.svg",
     .auth_label = "Webflow OAuth",
     .oauth = kWebflowOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kWebflowConfig,
     .credential_fields = kWebflowCredentials,
     .action_ready = true,
     .manifest_fingerprint = "9a698b263e930e423f7d9d5286fe157f90b114388a1ef7f3f3b54d8d9d1b5cf8"},
    {.id = "webinarjam",
     .display_name = "WebinarJam",
     .category = "Meetings",
     .actions = kWebinarjamActions,
     .resource_kinds = kWebinarjamKinds,
     .aliases = kWebinarjamAliases,
     .docs_connect = "https://home.webinarjam.com",
     .setup_guide_url = "https://home.webinarjam.com",
     .official_base_url = "https://home.webinarjam.com",
     .brand_color = "#4F6BED",
     .pack_tier = kCommunicationTier,
     .provider_pack = kCommunicationPack,
     .website_url = "https://home.webinarjam.com",
     .local_asset = "/connection-brands/apps/webinarjam.png",
     .auth_label = "WebinarJam connection credential",
     .connection_config = kWebinarjamConfig,
     .credential_fields = kWebinarjamCredentials,
     .manifest_fingerprint = "f95f04da9c371edc2fead008db01d94bd6ab681a8e191170ab89cb0b24b151aa"},
    {.id = "webvizio",
     .display_name = "Webvizio",
     .category = "Collaboration",
     .actions = kWebvizioActions,
     .resource_kinds = kWebvizioKinds,
     .aliases = kWebvizioAliases,
     .docs_connect = "https://webvizio.com",
     .setup_guide_url = "https://webvizio.com",
     .official_base_url = "https://api.webvizio.com",
     .brand_color = "#4F6BED",
     .pack_tier = kCollaborationTier,
     .provider_pack = kCollaborationPack,
     .website_url = "https://webvizio.com",
     .local_asset = "/connection-brands/apps/webvizio.png",
     .auth_label = "Webvizio API credential",
     .connection_config = kWebvizioConfig,
     .credential_fields = kWebvizioCredentials,
     .manifest_fingerprint = "e18d6a78da972e7963854ad49ba20f443d9c8e1aa056253b6f40044df443ade6"},
    {.id = "wecom_bot",
     .display_name = "WeCom Bot",
     .category = "Communication",
     .actions = kWecomBotActions,
     .resource_kinds = kWecomBotKinds,
     .aliases = kWecomBotAliases,
     .docs_connect = "https://developer.work.weixin.qq.com",
     .setup_guide_url = "https://developer.work.weixin.qq.com",
     .official_base_url = "https://developer.work.weixin.qq.com",
     .brand_color = "#4F6BED",
     .pack_tier = kCommunicationTier,
     .provider_pack = kCommunicationPack,
     .website_url = "https://developer.work.weixin.qq.com",
     .local_asset = "/connection-brands/apps/wecom_bot.png",
     .auth_label = "WeCom Bot connection credential",
     .connection_config = kWecomBotConfig,
     .credential_fields = kWecomBotCredentials,
     .manifest_fingerprint = "d34dc9a9112f2c9e2da228a9e21d264a99a9ef3d3163e0ec3c023d5abaf0a3de"},
    {.id = "whatsapp",
     .display_name = "WhatsApp",
     .category = "Communication",
     .actions = kWhatsappActions,
     .resource_kinds = kWhatsappKinds,
     .aliases = kWhatsappAliases,
     .docs_connect = "https://developers.facebook.com",
     .setup_guide_url = "https://developers.facebook.com",
     .official_base_url = "https://developers.facebook.com",
     .brand_color = "#4F6BED",
     .pack_tier = kCommunicationTier,
     .provider_pack = kCommunicationPack,
     .website_url = "https://developers.facebook.com",
     .local_asset = "/connection-brands/apps/whatsapp.svg",
     .auth_label = "WhatsApp connection credential",
     .connection_config = kWhatsappConfig,
     .credential_fields = kWhatsappCredentials,
     .manifest_fingerprint = "a48025a7e104e7977b4aeeaf761828bc6856f8cf923bbacd47ead8cb091cb722"},
    {.id = "woodpecker",
     .display_name = "Woodpecker.co",
     .category = "Sales",
     .actions = kWoodpeckerActions,
     .resource_kinds = kWoodpeckerKinds,
     .aliases = kWoodpeckerAliases,
     .docs_connect = "https://woodpecker.co",
     .setup_guide_url = "https://woodpecker.co",
     .official_base_url = "https://woodpecker.co",
     .brand_color = "#4F6BED",
     .pack_tier = kCommunicationTier,
     .provider_pack = kCommunicationPack,
     .website_url = "https://woodpecker.co",
     .local_asset = "/connection-brands/apps/woodpecker.png",
     .auth_label = "Woodpecker.co connection credential",
     .connection_config = kWoodpeckerConfig,
     .credential_fields = kWoodpeckerCredentials,
     .manifest_fingerprint = "1718ca17c1094010788bba300899542db33982593333a555b3122bbaf375c130"},
    {.id = "wordpress",
     .display_name = "WordPress",
     .category = "CMS",
     .actions = kWordpressActions,
     .resource_kinds = kWordpressKinds,
     .manifest_version = "0.2.0",
     .aliases = kWordpressAliases,
     .docs_connect = "https://developer.wordpress.org/rest-api/using-the-rest-api/authentication/",
     .setup_guide_url = "https://developer.wordpress.org/rest-api/",
     .official_base_url = std::nullopt,
     .brand_color = "#4F6BED",
     .pack_tier = kCollaborationTier,
     .provider_pack = kCollaborationPack,
     .website_url = "https://wordpress.org",
     .local_asset = "/connection-brands/apps/wordpress.svg",
     .auth_label = "WordPress API credential",
     .connection_config = kWordpressConfig,
     .credential_fields = kWordpressCredentials,
     .action_ready = true,
     .manifest_fingerprint = "9e26e2e391a9b5da3fa3d5f994d832850541533fcdbc66175e71f24a53e89af4"},
    {.id = "workable",
     .display_name = "Workable",
     .category = "HR",
     .actions = kWorkableActions,
     .resource_kinds = kWorkableKinds,
     .aliases = kWorkableAliases,
     .docs_connect = "https://workable.readme.io/reference/authentication",
     .setup_guide_url = "https://workable.readme.io/reference",
     .official_base_url = "https://www.workable.com",
     .brand_color = "#4F6BED",
     .pack_tier = kCollaborationTier,
     .provider_pack = kCollaborationPack,
     .website_url = "https://www.workable.com",
     .local_asset = "/connection-brands/apps/workable.svg",
     .auth_label = "Workable API credential",
     .connection_config = kWorkableConfig,
     .credential_fields = kWorkableCredentials,
     .action_ready = true,
     .manifest_fingerprint = "641fbc32060aa2222051df83ed3334928f87e955a4845e50d7a106bb93b6bb23"},
    {.id = "workday",
     .display_name = "Workday",
     .category = "Productivity",
     .auth_type = "oauth2",
     .actions = kWorkdayActions,
     .resource_kinds = kWorkdayKinds,
     .manifest_version = "1.0.0",
     .aliases = kWorkdayAliases,
     .docs_connect = "https://community.workday.com/sites/default/files/file-hosting/restapi/",
     .setup_guide_url = "https://community.workday.com/sites/default/files/file-hosting/restapi/",
     .official_base_url = std::nullopt,
     .brand_color = "#4F6BFF",
     .pack_tier = "high_value_action_ready_v1",
     .provider_pack = "nuvra_use_case_apps_v1",
     .website_url = "https://www.workday.com",
     .local_asset = "/connection-brands/apps/workday.png",
     .auth_label = "Workday OAuth",
     .oauth = kWorkdayOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kWorkdayConfig,
     .credential_fields = kWorkdayCredentials,
     .action_ready = true,
     .manifest_fingerprint = "cf719126d23f26d1896040b648321130021bf4e9a938ef731fd29941e55a4eb2"},
    {.id = "workiom",
     .display_name = "Workiom",
     .category = "Business Management",
     .actions = kWorkiomActions,
     .resource_kinds = kWorkiomKinds,
     .aliases = kWorkiomAliases,
     .docs_connect = "https://workiom.com",
     .setup_guide_url = "https://workiom.com",
     .official_base_url = "https://api.workiom.com",
     .brand_color = "#4F6BED",
     .pack_tier = kCollaborationTier,
     .provider_pack = kCollaborationPack,
     .website_url = "https://workiom.com",
     .local_asset = "/connection-brands/apps/workiom.png",
     .auth_label = "Workiom API credential",
     .connection_config = kWorkiomConfig,
     .credential_fields = kWorkiomCredentials,
     .manifest_fingerprint = "23d35966953c14885cbd2ce88004b9127f1d0823b080e5ba6e11bae057c9311b"},
    {.id = "workpath",
     .display_name = "Workpath",
     .category = "Strategy",
     .actions = kWorkpathActions,
     .resource_kinds = kWorkpathKinds,
     .aliases = kWorkpathAliases,
     .docs_connect = "https://www.workpath.com",
     .setup_guide_url = "https://www.workpath.com",
     .official_base_url = "https://api.workpath.com",
     .brand_color = "#4F6BED",
     .pack_tier = kCollaborationTier,
     .provider_pack = kCollaborationPack,
     .website_url = "https://www.workpath.com",
     .local_asset = "/connection-brands/apps/workpath.png",
     .auth_label = "Workpath API credential",
     .connection_config = kWorkpathConfig,
     .credential_fields = kWorkpathCredentials,
     .manifest_fingerprint = "b99b13f2fb9836acf66c009187e9260bd8150403ffa297970076fe7803329db1"},
    {.id = "worksnaps",
     .display_name = "Worksnaps",
     .category = "Time Tracking",
     .actions = kWorksnapsActions,
     .resource_kinds = kWorksnapsKinds,
     .aliases = kWorksnapsAliases,
     .docs_connect = "https://www.worksnaps.com/api",
     .setup_guide_url = "https://www.worksnaps.com/api",
     .official_base_url = "https://api.worksnaps.com",
     .brand_color = "#4F6BED",
     .pack_tier = kCollaborationTier,
     .provider_pack = kCollaborationPack,
     .website_url = "https://www.worksnaps.com",
     .local_asset = "/connection-brands/apps/worksnaps.png",
     .auth_label = "Worksnaps API credential",
     .connection_config = kWorksnapsConfig,
     .credential_fields = kWorksnapsCredentials,
     .manifest_fingerprint = "5f9d94527fb957636f3800d5d969035bf4a5528098460f0f036a4045f041e8a6"},
    {.id = "wrike",
     .display_name = "Wrike",
     .category = "Project Management",
     .actions = kWrikeActions,
     .resource_kinds = kWrikeKinds,
     .aliases = kWrikeAliases,
     .docs_connect = "https://developers.wrike.com/oauth-20-authorization/",
     .setup_guide_url = "https://developers.wrike.com/api/v4/",
     .official_base_url = "https://www.wrike.com",
     .brand_color = "#4F6BED",
     .pack_tier = kCollaborationTier,
     .provider_pack = kCollaborationPack,
     .website_url = "https://www.wrike.com",
     .local_asset = "/connection-brands/apps/wrike.png",
     .auth_label = "Wrike API credential",
     .connection_config = kWrikeConfig,
     .credential_fields = kWrikeCredentials,
     .action_ready = true,
     .manifest_fingerprint = "5d8818d44680186954463f9bc923b53a46c02d09f19b0f69a4912600a49e4cbe"},
};

}  // namespace

// Passes each row to the builder in array order, so waboxapp is registered first and wrike last;
// moving a row in kProviders changes the registration order. The function keeps no state and only
// reads constants, so a call with another catalog hands over the same fifteen rows.
void register_provider_pool_w(catalog::ConnectorCatalogContribution& catalog) {
  for (const GeneratedProvider& provider : kProviders) build_generated_provider(catalog, provider);
}

// The letter is entered in three separate places under one key: the lookup table, the listing and
// the catalog builder. Only function addresses are passed, so the cost of building the records is
// not paid here. The three calls belong together: without one of them the letter would be
// installed in part, for instance with a listing but no builder.
void install_provider_pool_letter_w() {
  // The table is filled by position: supports, action id, request specification. This is the same
  // order in which the letter-v tests bundle their lookups.
  install_provider_pool_letter_table(
      'w', ProviderPoolLetterTable{&provider_pool_supports_w, &provider_pool_action_id_w,
                                   &provider_pool_request_spec_w});
  // The listing is installed by a call of its own because the table above is given only the three
  // request lookups.
  install_provider_pool_letter_listing('w', &provider_pool_listing_w);
  // This installer lives in the catalog namespace, and it gets the registration function itself.
  // The catalog to fill is supplied as that function's argument when it is called.
  catalog::install_provider_pool_letter_builder('w', &register_provider_pool_w);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
