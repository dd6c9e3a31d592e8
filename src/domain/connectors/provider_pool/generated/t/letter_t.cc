// The letter-t providers as constant rows, their registration, the listing and the install.
#include "domain/connectors/provider_pool/generated/t/letter_t.h"

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/generated/generated_listing.h"
#include "domain/connectors/provider_pool/generated/generated_provider.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// Holds the catalog data of 27 providers as compile-time rows and hooks them into the provider
// pool under the letter t. For each provider, small arrays of actions, resource kinds, aliases and
// form fields come first, and a row in kProviders or kLaterProviders then ties them together by
// name. register_provider_pool_t passes those rows to a shared builder, while
// provider_pool_listing_t answers from the separate kEntries table. The two tables repeat the same
// ids, labels and kinds, so an edit to one needs the same edit in the other.
// install_provider_pool_letter_t hands the functions to the pool and must run before the pool can
// reach them.
constexpr Sv kCommunicationTier = "commercial_communication_catalog_v1";
// Goes together with kCommunicationTier: the four rows that use one use the other, namely Telnyx,
// TelTel, TextIt and TPSCheck. Twilio and 2Chat are in the Communication category too, but have
// tiers of their own and set no pack.
constexpr Sv kCommunicationPack = "nuvra_communication_apps_v1";
// Fifteen rows share this tier and the pack below, so a change here moves them all at once. The
// eight providers outside both shared pairs write their tier inline in their row.
constexpr Sv kCollaborationTier = "commercial_collaboration_readonly_v1";
constexpr Sv kCollaborationPack = "nuvra_collaboration_apps_v1";

// TalentHR
constexpr GeneratedAction kTalenthrActions[] = {
    {"people.list", "List TalentHR people", "resource", "employee_results"}};
// The kind's id is repeated as the second text of the provider's row in kEntries. Nothing in the
// compiler ties the two together, so renaming "employee" here alone would leave the listing with
// the old kind.
constexpr GeneratedResourceKind kTalenthrKinds[] = {{"employee", "TalentHR employee"}};
// Many alias lists follow one pattern: the display name in lower case, the kind, then the action
// with its dot turned into a space. Here "people.list" becomes "people list". An alias is
// therefore not an id and cannot be used in place of one.
constexpr Sv kTalenthrAliases[] = {"talenthr", "employee", "people list"};
// The URL is repeated as official_base_url in the TalentHR row, and the other providers built with
// base_url_field do the same. Change both together, or the form field and the provider row will
// name different hosts.
constexpr GeneratedField kTalenthrConfig[] = {base_url_field(
    "Official or account-specific TalentHR API base URL.", "https://api.talenthr.io")};
// The first text is the field's title and equals auth_label in the provider's row. The second
// describes it for the person filling in the form. With no third argument the helper's own default
// order applies; some providers further down pass one.
constexpr GeneratedField kTalenthrCredentials[] = {
    api_key_field("TalentHR API credential", "Least-privilege read-only credential for TalentHR.")};

// TalentLMS: every account has its own site domain.
constexpr GeneratedAction kTalentlmsActions[] = {
    {"course.list", "List TalentLMS courses", "resource", "course_results"}};
constexpr GeneratedResourceKind kTalentlmsKinds[] = {{"course", "TalentLMS course"}};
constexpr Sv kTalentlmsAliases[] = {"talentlms", "course", "course list"};
// {siteDomain} is kept as literal text, here and in official_base_url. The value is a pattern and
// not a usable address until an account's domain takes the place of the braces, so code that reads
// it must not send a request to it unchanged.
constexpr GeneratedField kTalentlmsConfig[] = {
    base_url_field("Official or account-specific TalentLMS API base URL.", "https://{siteDomain}")};
constexpr GeneratedField kTalentlmsCredentials[] = {api_key_field(
    "TalentLMS API credential", "Least-privilege read-only credential for TalentLMS.")};

// Tally
constexpr GeneratedAction kTallyActions[] = {
    {"form.list", "List Tally forms", "resource", "form_results"}};
// Tally shares its tier and pack with TalentHR and TalentLMS above, but its row also sets
// action_ready, which theirs leave at the default. The tier therefore does not tell whether a
// provider is ready; that has to be read from the row itself.
constexpr GeneratedResourceKind kTallyKinds[] = {{"form", "Tally form"}};
constexpr Sv kTallyAliases[] = {"tally", "form", "form list"};
constexpr GeneratedField kTallyConfig[] = {
    base_url_field("Official or account-specific Tally API base URL.", "https://api.tally.so")};
constexpr GeneratedField kTallyCredentials[] = {
    api_key_field("Tally API credential", "Least-privilege read-only credential for Tally.")};

// Tave
constexpr GeneratedAction kTaveActions[] = {
    {"job.list", "List Tave jobs", "resource", "job_results"}};
constexpr GeneratedResourceKind kTaveKinds[] = {{"job", "Tave job"}};
// The words "job" and "job list" appear again in Teamtailor's list. Aliases are not unique across
// providers, so a search by alias has to cope with more than one match.
constexpr Sv kTaveAliases[] = {"tave", "job", "job list"};
constexpr GeneratedField kTaveConfig[] = {
    base_url_field("Official or account-specific Tave API base URL.", "https://api.tave.com")};
constexpr GeneratedField kTaveCredentials[] = {
    api_key_field("Tave API credential", "Least-privilege read-only credential for Tave.")};

// Tavily: its base URL is optional and both fields come first.
constexpr GeneratedAction kTavilyActions[] = {
    {"web.search", "Search the web", "query", "search-results"}};
// The action "web.search" takes "query" as its third text, where the listing actions above take
// "resource". The kind's title is a general phrase and does not start with the provider's name, as
// the titles above do.
constexpr GeneratedResourceKind kTavilyKinds[] = {{"search_engine", "Web search"}};
constexpr Sv kTavilyAliases[] = {"tavily", "web search", "research"};
// Written out member by member because it needs settings that the base_url_field calls here do not
// pass: the optional flag, the "advanced" section and an explicit order. Designated initializers
// must follow the order in which the struct declares its members, so a new line has to go in its
// proper place or the row does not compile. Members left out keep their defaults.
constexpr GeneratedField kTavilyConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Tavily API origin; normally leave the official default unchanged.",
     .default_value = "https://api.tavily.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced",
     .optional = true},
};
// The last argument is the field's order. It is 1, the same number as the base URL's, but the two
// fields sit in different lists: settings in the config array, secrets in the credentials array.
constexpr GeneratedField kTavilyCredentials[] = {
    api_key_field("API key", "Tavily API key stored in the App Connections Secret Vault.", 1)};

// Teamcamp
constexpr GeneratedAction kTeamcampActions[] = {
    {"project.list", "List Teamcamp projects", "resource", "project_results"}};
constexpr GeneratedResourceKind kTeamcampKinds[] = {{"project", "Teamcamp project"}};
constexpr Sv kTeamcampAliases[] = {"teamcamp", "project", "project list"};
constexpr GeneratedField kTeamcampConfig[] = {base_url_field(
    "Official or account-specific Teamcamp API base URL.", "https://api.teamcamp.app")};
constexpr GeneratedField kTeamcampCredentials[] = {
    api_key_field("Teamcamp API credential", "Least-privilege read-only credential for Teamcamp.")};

// Teamtailor
constexpr GeneratedAction kTeamtailorActions[] = {
    {"job.list", "List Teamtailor jobs", "resource", "job_results"}};
// Same kind id as Tave's, "job", with its own title. A kind id has meaning only together with its
// provider id, which is why the rows in kEntries carry both.
constexpr GeneratedResourceKind kTeamtailorKinds[] = {{"job", "Teamtailor job"}};
constexpr Sv kTeamtailorAliases[] = {"teamtailor", "job", "job list"};
constexpr GeneratedField kTeamtailorConfig[] = {base_url_field(
    "Official or account-specific Teamtailor API base URL.", "https://api.teamtailor.com")};
constexpr GeneratedField kTeamtailorCredentials[] = {api_key_field(
    "Teamtailor API credential", "Least-privilege read-only credential for Teamtailor.")};

// Telnyx
constexpr GeneratedAction kTelnyxActions[] = {
    {"number_order.list", "List Telnyx number orders", "resource", "number_order_results"}};
// The underscore stays in the kind and in the action "number_order.list", since both are ids. The
// readable forms, the title here and the alias below, use a space in its place.
constexpr GeneratedResourceKind kTelnyxKinds[] = {{"number_order", "Telnyx number order"}};
// Differs from the usual alias pattern: the provider's category takes the second place, and the
// kind comes last. The action gets no alias of its own here.
constexpr Sv kTelnyxAliases[] = {"telnyx", "communication", "number order"};
constexpr GeneratedField kTelnyxConfig[] = {base_url_field(
    "Official, regional, workspace, or self-hosted Telnyx API base URL.", "https://telnyx.com")};
// The text speaks of an action that exists, and the Telnyx row sets action_ready to match. The
// three other providers on the communication tier speak of a future executor and do not set it.
constexpr GeneratedField kTelnyxCredentials[] = {api_key_field(
    "Telnyx credential", "Least-privilege credential for the Telnyx read-only action.")};

// TelTel
constexpr GeneratedAction kTeltelActions[] = {
    {"account.read", "Read TelTel account status", "resource", "account_status"}};
// TelTel, TextIt and TPSCheck share this kind id, and each pairs it with the action
// "account.read". Their titles differ, so the title is what tells them apart on screen.
constexpr GeneratedResourceKind kTeltelKinds[] = {{"communication_account", "TelTel account"}};
// The second and third aliases are the same word, as they are for TextIt. The list's length is
// therefore not a count of distinct aliases, and code that builds an index from it must accept a
// repeat.
constexpr Sv kTeltelAliases[] = {"teltel", "communication", "communication"};
constexpr GeneratedField kTeltelConfig[] = {base_url_field(
    "Official, regional, workspace, or self-hosted TelTel API base URL.", "https://www.teltel.io")};
// The wording "future" agrees with the row, which leaves action_ready unset. If an executor is
// added, this description and the flag both need changing. The provider is registered and listed
// either way, because neither path here filters on the flag.
constexpr GeneratedField kTeltelCredentials[] = {api_key_field(
    "TelTel credential", "Least-privilege credential for a future TelTel read-only executor.")};

// Tencent Docs
constexpr GeneratedAction kTencentDocsActions[] = {
    {"file.list", "List Tencent Docs files", "resource", "document_results"}};
constexpr GeneratedResourceKind kTencentDocsKinds[] = {{"document", "Tencent Docs document"}};
// The alias has a space, "tencent docs", while the id is "tencent_docs". The id form is the one
// used in the provider row, the icon's file name and kEntries.
constexpr Sv kTencentDocsAliases[] = {"tencent docs", "document", "file list"};
constexpr GeneratedField kTencentDocsConfig[] = {base_url_field(
    "Official or account-specific Tencent Docs API base URL.", "https://docs.qq.com")};
constexpr GeneratedField kTencentDocsCredentials[] = {api_key_field(
    "Tencent Docs API credential", "Least-privilege read-only credential for Tencent Docs.")};

// TextIt
constexpr GeneratedAction kTextitActions[] = {
    {"account.read", "Read TextIt account status", "resource", "account_status"}};
// The provider row and the row in kEntries both give the label "Read TextIt account status" and
// this kind. The same texts stand in two tables and have to be edited together.
constexpr GeneratedResourceKind kTextitKinds[] = {{"communication_account", "TextIt account"}};
constexpr Sv kTextitAliases[] = {"textit", "communication", "communication"};
constexpr GeneratedField kTextitConfig[] = {base_url_field(
    "Official, regional, workspace, or self-hosted TextIt API base URL.", "https://textit.com")};
constexpr GeneratedField kTextitCredentials[] = {api_key_field(
    "TextIt credential", "Least-privilege credential for a future TextIt read-only executor.")};

// TickTick: OAuth with the user's own app, no base URL setting.
constexpr GeneratedAction kTicktickActions[] = {
    {"project.list", "List TickTick projects", "resource", "task_project_results"}};
constexpr GeneratedResourceKind kTicktickKinds[] = {{"task_project", "TickTick task project"}};
constexpr Sv kTicktickAliases[] = {"ticktick", "task project", "project list"};
// The client ID is placed in the config list and the secret in the credentials list. In OAuth the
// ID is public, since it appears in the authorization URL, whereas the secret must stay hidden;
// moving the secret here would put it among the plain settings.
constexpr GeneratedField kTicktickConfig[] = {
    client_id_field("TickTick client ID", "OAuth client ID from the TickTick developer center.")};
constexpr GeneratedField kTicktickCredentials[] = {client_secret_field(
    "TickTick client secret", "OAuth client secret from the TickTick developer center.")};
// The scope requested from the user. The same text is in kTasksRead, which the listing shows as
// the permission, so changing one without the other would make the listing promise something other
// than what is requested.
constexpr Sv kTicktickScopes[] = {"tasks:read"};
// Each member is a key with either one text or a list: "scopes" uses .texts and the rest use
// .text. Refreshing goes to the same address as the first token request. "client_secret_basic"
// means that the client ID and secret travel in the HTTP Basic header, and "S256" is the PKCE
// method that sends a SHA-256 hash of the verifier. With a single scope, the separator has nothing
// to separate yet.
constexpr GeneratedOAuthMember kTicktickOAuth[] = {
    {.key = "authorizationUrl", .text = "https://ticktick.com/oauth/authorize"},
    {.key = "tokenUrl", .text = "https://ticktick.com/oauth/token"},
    {.key = "refreshTokenUrl", .text = "https://ticktick.com/oauth/token"},
    {.key = "scopes", .texts = kTicktickScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_basic"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "S256"},
};

// TiDB Cloud
constexpr GeneratedAction kTidbCloudActions[] = {
    {"project.list", "List TiDB Cloud projects", "resource", "database_project_results"}};
// The kind is narrower than the action's name: "project.list" returns projects, and the kind calls
// them "database_project" to keep them apart from the task and time projects of other providers.
constexpr GeneratedResourceKind kTidbCloudKinds[] = {
    {"database_project", "TiDB Cloud database project"}};
constexpr Sv kTidbCloudAliases[] = {"tidb cloud", "database project", "project list"};
// The text offers a cluster address as well as a regional one, which sets this field apart from
// the others. The row for TiDB Cloud is also the only one on the data tier and pack, both written
// inline.
constexpr GeneratedField kTidbCloudConfig[] = {base_url_field(
    "Official, regional, workspace, or cluster TiDB Cloud base URL.", "https://api.tidbcloud.com")};
// The title leaves out "API", while auth_label in the provider's row reads "TiDB Cloud API
// credential". The two texts are separate values here, so do not assume that one can be derived
// from the other.
constexpr GeneratedField kTidbCloudCredentials[] = {
    api_key_field("TiDB Cloud credential", "Least-privilege read-only credential for TiDB Cloud.")};

// In registration order: the first thirteen, in ascending byte order of the id.
constexpr GeneratedProvider kProviders[] = {
    {.id = "talenthr",
     .display_name = "TalentHR",
     .category = "HR",
     .actions = kTalenthrActions,
     .resource_kinds = kTalenthrKinds,
     .aliases = kTalenthrAliases,
     .docs_connect = "https://www.talenthr.io",
     .setup_guide_url = "https://www.talenthr.io",
     .official_base_url = "https://api.talenthr.io",
     .brand_color = "#4F6BED",
     .pack_tier = kCollaborationTier,
     .provider_pack = kCollaborationPack,
     .website_url = "https://www.talenthr.io",
     .local_asset = "/connection-brands/apps/talenthr.svg",
     .auth_label = "TalentHR API credential",
     .connection_config = kTalenthrConfig,
     .credential_fields = kTalenthrCredentials,
     .manifest_fingerprint = "60885fd13b78ec8fd6f2072319a6c241c3fc6973dbf71570245e9b39d664645b"},
    {.id = "talentlms",
     .display_name = "TalentLMS",
     .category = "Education",
     .actions = kTalentlmsActions,
     .resource_kinds = kTalentlmsKinds,
     .aliases = kTalentlmsAliases,
     .docs_connect = "https://www.talentlms.com/pages/docs/TalentLMS-API-Documentation.pdf",
     .setup_guide_url = "https://www.talentlms.com/pages/docs/TalentLMS-API-Documentation.pdf",
     .official_base_url = "https://{siteDomain}",
     .brand_color = "#4F6BED",
     .pack_tier = kCollaborationTier,
     .provider_pack = kCollaborationPack,
     .website_url = "https://www.talentlms.com",
     .local_asset = "/connection-brands/apps/talentlms.svg",
     .auth_label = "TalentLMS API credential",
     .connection_config = kTalentlmsConfig,
     .credential_fields = kTalentlmsCredentials,
     .manifest_fingerprint = "fb51fe5206313678ffb44fff2e22d7f6546e3fddd744048f672a2ac46faf4725"},
    {.id = "tally",
     .display_name = "Tally",
     .category = "Forms",
     .actions = kTallyActions,
     .resource_kinds = kTallyKinds,
     .aliases = kTallyAliases,
     .docs_connect = "https://developers.tally.so",
     .setup_guide_url = "https://developers.tally.so",
     .official_base_url = "https://api.tally.so",
     .brand_color = "#4F6BED",
     .pack_tier = kCollaborationTier,
     .provider_pack = kCollaborationPack,
     .website_url = "https://tally.so",
     .local_asset = "/connection-brands/apps/tally.svg",
     .auth_label = "Tally API credential",
     .connection_config = kTallyConfig,
     .credential_fields = kTallyCredentials,
     .action_ready = true,
     .manifest_fingerprint = "ebbc632968e69f331a2ea20bab05848f75ca4c7a73333a9c798c6079f0e57199"},
    {.id = "tave",
     .display_name = "Tave",
     .category = "CRM",
     .actions = kTaveActions,
     .resource_kinds = kTaveKinds,
     .aliases = kTaveAliases,
     .docs_connect = "https://developer.tave.com",
     .setup_guide_url = "https://developer.tave.com",
     .official_base_url = "https://api.tave.com",
     .brand_color = "#4F6BED",
     .pack_tier = kCollaborationTier,
     .provider_pack = kCollaborationPack,
     .website_url = "https://tave.com",
     .local_asset = "/connection-brands/apps/tave.png",
     .auth_label = "Tave API credential",
     .connection_config = kTaveConfig,
     .credential_fields = kTaveCredentials,
     .manifest_fingerprint = "ebf4094cfce0416f546c31f2260bd8db221221d5e4d8e6d2a0dd6181a7e596e5"},
    {.id = "tavily",
     .display_name = "Tavily",
     .category = "Search",
     .actions = kTavilyActions,
     .resource_kinds = kTavilyKinds,
     .manifest_version = "1.0.0",
     .aliases = kTavilyAliases,
     .docs_connect = "https://docs.tavily.com/documentation/quickstart",
     .setup_guide_url = "https://docs.tavily.com/documentation/quickstart",
     .official_base_url = "https://api.tavily.com",
     .brand_color = "#335DFF",
     .pack_tier = "action_ready",
     .provider_pack = "nuvra_search_v1",
     .website_url = "https://tavily.com",
     .local_asset = "/connection-brands/apps/tavily.svg",
     .auth_label = "Tavily API key",
     .delivery_in_auth = true,
     .brand_favicon = false,
     .connection_config = kTavilyConfig,
     .credential_fields = kTavilyCredentials,
     .action_ready = true,
     .manifest_fingerprint = "3dfdcea5c8222c35f16050d21f8cfd7c875873fbdbfaa318ff8ebd86dcb54b54"},
    {.id = "teamcamp",
     .display_name = "Teamcamp",
     .category = "Project Management",
     .actions = kTeamcampActions,
     .resource_kinds = kTeamcampKinds,
     .aliases = kTeamcampAliases,
     .docs_connect = "https://www.teamcamp.app",
     .setup_guide_url = "https://www.teamcamp.app",
     .official_base_url = "https://api.teamcamp.app",
     .brand_color = "#4F6BED",
     .pack_tier = kCollaborationTier,
     .provider_pack = kCollaborationPack,
     .website_url = "https://www.teamcamp.app",
     .local_asset = "/connection-brands/apps/teamcamp.png",
     .auth_label = "Teamcamp API credential",
     .connection_config = kTeamcampConfig,
     .credential_fields = kTeamcampCredentials,
     .manifest_fingerprint = "b579caefd59526f155c9e6385990ecc612b3b0557707f02937821537ae2ad4b8"},
    {.id = "teamtailor",
     .display_name = "Teamtailor",
     .category = "HR",
     .actions = kTeamtailorActions,
     .resource_kinds = kTeamtailorKinds,
     .aliases = kTeamtailorAliases,
     .docs_connect = "https://docs.teamtailor.com",
     .setup_guide_url = "https://docs.teamtailor.com",
     .official_base_url = "https://api.teamtailor.com",
     .brand_color = "#4F6BED",
     .pack_tier = kCollaborationTier,
     .provider_pack = kCollaborationPack,
     .website_url = "https://www.teamtailor.com",
     .local_asset = "/connection-brands/apps/teamtailor.svg",
     .auth_label = "Teamtailor API credential",
     .connection_config = kTeamtailorConfig,
     .credential_fields = kTeamtailorCredentials,
     .manifest_fingerprint = "90bcb2c6402962ee9236567d22ac2dbb4d6a0a10c3a230f4ecb016eaa52b27b9"},
    {.id = "telnyx",
     .display_name = "Telnyx",
     .category = "Communication",
     .actions = kTelnyxActions,
     .resource_kinds = kTelnyxKinds,
     .aliases = kTelnyxAliases,
     .docs_connect = "https://developers.telnyx.com/api/",
     .setup_guide_url = "https://developers.telnyx.com/api/",
     .official_base_url = "https://telnyx.com",
     .brand_color = "#4F6BED",
     .pack_tier = kCommunicationTier,
     .provider_pack = kCommunicationPack,
     .website_url = "https://telnyx.com",
     .local_asset = "/connection-brands/apps/telnyx.png",
     .auth_label = "Telnyx connection credential",
     .connection_config = kTelnyxConfig,
     .credential_fields = kTelnyxCredentials,
     .action_ready = true,
     .manifest_fingerprint = "4b1441675ee2d80f90b7ec5ceeae97f5497b20f1c7931d4dedd0111d43a7aa05"},
    {.id = "teltel",
     .display_name = "TelTel",
     .category = "Communication",
     .actions = kTeltelActions,
     .resource_kinds = kTeltelKinds,
     .aliases = kTeltelAliases,
     .docs_connect = "https://www.teltel.io",
     .setup_guide_url = "https://www.teltel.io",
     .official_base_url = "https://www.teltel.io",
     .brand_color = "#4F6BED",
     .pack_tier = kCommunicationTier,
     .provider_pack = kCommunicationPack,
     .website_url = "https://www.teltel.io",
     .local_asset = "/connection-brands/apps/teltel.png",
     .auth_label = "TelTel connection credential",
     .connection_config = kTeltelConfig,
     .credential_fields = kTeltelCredentials,
     .manifest_fingerprint = "a17e318230ed1019b40c65dfcf05b73f12bc48d42f8b207aa7599e670ee05109"},
    {.id = "tencent_docs",
     .display_name = "Tencent Docs",
     .category = "Document",
     .actions = kTencentDocsActions,
     .resource_kinds = kTencentDocsKinds,
     .aliases = kTencentDocsAliases,
     .docs_connect = "https://docs.qq.com/open",
     .setup_guide_url = "https://docs.qq.com/open",
     .official_base_url = "https://docs.qq.com",
     .brand_color = "#4F6BED",
     .pack_tier = kCollaborationTier,
     .provider_pack = kCollaborationPack,
     .website_url = "https://docs.qq.com",
     .local_asset = "/connection-brands/apps/tencent_docs.png",
     .auth_label = "Tencent Docs API credential",
     .connection_config = kTencentDocsConfig,
     .credential_fields = kTencentDocsCredentials,
     .manifest_fingerprint = "2dd8b01e76aa04f5b3db539bed5eb831b0d093db7bf0cccf9d85925ae9ba24cb"},
    {.id = "textit",
     .display_name = "TextIt",
     .category = "Communication",
     .actions = kTextitActions,
     .resource_kinds = kTextitKinds,
     .aliases = kTextitAliases,
     .docs_connect = "https://textit.com",
     .setup_guide_url = "https://textit.com",
     .official_base_url = "https://textit.com",
     .brand_color = "#4F6BED",
     .pack_tier = kCommunicationTier,
     .provider_pack = kCommunicationPack,
     .website_url = "https://textit.com",
     .local_asset = "/connection-brands/apps/textit.png",
     .auth_label = "TextIt connection credential",
     .connection_config = kTextitConfig,
     .credential_fields = kTextitCredentials,
     .manifest_fingerprint = "cdcb110c1b5dfc577045481b5f1ead259a2c9d634f505de0c720c57c88997111"},
    {.id = "ticktick",
     .display_name = "TickTick",
     .category = "Task Management",
     .auth_type = "oauth2",
     .actions = kTicktickActions,
     .resource_kinds = kTicktickKinds,
     .aliases = kTicktickAliases,
     .docs_connect = "https://developer.ticktick.com/docs#/openapi",
     .setup_guide_url = "https://developer.ticktick.com/docs#/openapi",
     .official_base_url = "https://api.ticktick.com",
     .brand_color = "#4F6BED",
     .pack_tier = kCollaborationTier,
     .provider_pack = kCollaborationPack,
     .website_url = "https://ticktick.com",
     .local_asset = "/connection-brands/apps/ticktick.svg",
     .auth_label = "TickTick OAuth",
     .oauth = kTicktickOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kTicktickConfig,
     .credential_fields = kTicktickCredentials,
     .action_ready = true,
     .manifest_fingerprint = "d148b14e3b004c4ce93b2b1103c54cbd10dbc1e1be6e8280367373e3562c5282"},
    {.id = "tidb_cloud",
     .display_name = "TiDB Cloud",
     .category = "Database",
     .actions = kTidbCloudActions,
     .resource_kinds = kTidbCloudKinds,
     .aliases = kTidbCloudAliases,
     .docs_connect = "https://docs.pingcap.com/tidbcloud/api/v1beta",
     .setup_guide_url = "https://docs.pingcap.com/tidbcloud/api/v1beta",
     .official_base_url = "https://api.tidbcloud.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_data_readonly_v1",
     .provider_pack = "nuvra_data_apps_v1",
     .website_url = "https://www.pingcap.com",
     .local_asset = "/connection-brands/apps/tidb_cloud.svg",
     .auth_label = "TiDB Cloud API credential",
     .connection_config = kTidbCloudConfig,
     .credential_fields = kTidbCloudCredentials,
     .manifest_fingerprint = "4d5c0b5f4a707aa4a086447ef1ed44b95945fdb0f50b9f953db8e9ad1a058ddb"},
};

// TikTok: OAuth with the user's own app; its client ID goes as "client_key".
constexpr GeneratedAction kTiktokActions[] = {
    {"video.list", "Read TikTok video", "resource", "video_results"}};
// The kind "video" and the action "video.list" belong to the first row of kLaterProviders.
// "tiktok" sorts after "tidb_cloud", the last row of kProviders, so ascending id order carries on
// across the two arrays.
constexpr GeneratedResourceKind kTiktokKinds[] = {{"video", "TikTok video"}};
// The third alias is just "list", the part of the action after the dot, and not "video list".
// Typefully's list ends in the same bare word, so this alias matches more than one provider.
constexpr Sv kTiktokAliases[] = {"tiktok", "video", "list"};
constexpr GeneratedField kTiktokConfig[] = {
    client_id_field("TikTok client ID", "OAuth client ID for TikTok.")};
// The order is passed explicitly as 3, whereas the TickTick secret relies on the helper's default.
// Check both if that default is ever changed, because this one will not move with it.
constexpr GeneratedField kTiktokCredentials[] = {
    client_secret_field("TikTok client secret", "OAuth client secret for TikTok.", 3)};
// "video.list" plays three parts: it is the action's id, the OAuth scope here and the permission
// in kVideoList. Renaming the action must not change the scope, which is a name that TikTok
// defines.
constexpr Sv kTiktokScopes[] = {"video.list"};
// Differs from TickTick's list in two ways. The client ID and secret are sent in the form body
// ("client_secret_post") and not in a Basic header. An extra clientIdParam member names the
// parameter for the ID, because TikTok does not use OAuth's standard "client_id"; without that
// member nothing in this row would say so.
constexpr GeneratedOAuthMember kTiktokOAuth[] = {
    {.key = "authorizationUrl", .text = "https://www.tiktok.com/v2/auth/authorize/"},
    {.key = "tokenUrl", .text = "https://open.tiktokapis.com/v2/oauth/token/"},
    {.key = "refreshTokenUrl", .text = "https://open.tiktokapis.com/v2/oauth/token/"},
    {.key = "scopes", .texts = kTiktokScopes},
    {.key = "scopeSeparator", .text = " "},
    {.key = "tokenAuthMethod", .text = "client_secret_post"},
    {.key = "tokenRequestFormat", .text = "form"},
    {.key = "pkce", .text = "S256"},
    {.key = "clientIdParam", .text = "client_key"},
};

// TimeCamp
constexpr GeneratedAction kTimecampActions[] = {
    {"task.list", "List TimeCamp tasks", "resource", "time_task_results"}};
constexpr GeneratedResourceKind kTimecampKinds[] = {{"time_task", "TimeCamp time task"}};
// Shows how two aliases come from two sources: the kind "time_task" gives "time task", while the
// action "task.list" gives "task list". Neither can be worked out from the other.
constexpr Sv kTimecampAliases[] = {"timecamp", "time task", "task list"};
constexpr GeneratedField kTimecampConfig[] = {base_url_field(
    "Official or account-specific TimeCamp API base URL.", "https://app.timecamp.com")};
constexpr GeneratedField kTimecampCredentials[] = {
    api_key_field("TimeCamp API credential", "Least-privilege read-only credential for TimeCamp.")};

// timelink
constexpr GeneratedAction kTimelinkActions[] = {
    {"event.list", "List timelink events", "resource", "schedule_event_results"}};
// The product's name starts with a small letter, and the titles, labels and display_name keep it
// that way. The labels are repeated in kEntries, so a change of spelling would have to be made
// there too.
constexpr GeneratedResourceKind kTimelinkKinds[] = {{"schedule_event", "timelink schedule event"}};
constexpr Sv kTimelinkAliases[] = {"timelink", "schedule event", "event list"};
constexpr GeneratedField kTimelinkConfig[] = {base_url_field(
    "Official or account-specific timelink API base URL.", "https://api.timelink.io")};
constexpr GeneratedField kTimelinkCredentials[] = {
    api_key_field("timelink API credential", "Least-privilege read-only credential for timelink.")};

// tl;dv
constexpr GeneratedAction kTldvActions[] = {
    {"meeting.list", "List tl;dv meetings", "resource", "meeting_results"}};
constexpr GeneratedResourceKind kTldvKinds[] = {{"meeting", "tl;dv meeting"}};
// The alias keeps the semicolon of the display name. The id drops it and is "tldv", which suits
// its use in the icon's file name; a lookup by id has to use that form.
constexpr Sv kTldvAliases[] = {"tl;dv", "meeting", "meeting list"};
// The API host, under "pasta", is not the website's host. The row keeps them in separate members,
// official_base_url and website_url, and one must not be used to guess the other.
constexpr GeneratedField kTldvConfig[] = {
    base_url_field("Official or account-specific tl;dv API base URL.", "https://pasta.tldv.io")};
constexpr GeneratedField kTldvCredentials[] = {
    api_key_field("tl;dv API credential", "Least-privilege read-only credential for tl;dv.")};

// Todoist
constexpr GeneratedAction kTodoistActions[] = {
    {"project.list", "List Todoist projects", "resource", "task_project_results"}};
// As with TickTick, the kind is "task_project" and the action "project.list". The two providers
// differ in how they sign in: this one takes an API token, so its row has no OAuth members and
// leaves auth_type at its default.
constexpr GeneratedResourceKind kTodoistKinds[] = {{"task_project", "Todoist task project"}};
constexpr Sv kTodoistAliases[] = {"todoist", "task project", "project list"};
constexpr GeneratedField kTodoistConfig[] = {
    base_url_field("Official Todoist API base URL.", "https://api.todoist.com")};
// This is a personal token, and the description tells the user that it is used for reading project
// metadata. The entry in kEntries lists the plain "read" permission, in agreement with that.
constexpr GeneratedField kTodoistCredentials[] = {
    api_key_field("Todoist API credential",
                  "Todoist personal API token used only for bounded project metadata reads.")};

// Toggl Track: the token is the Basic user name; its icon is under the product's own path.
constexpr GeneratedAction kTogglActions[] = {
    {"project.list", "List Toggl Track projects", "resource", "time_project_results"}};
// The C++ names say kToggl, but the id is "toggl_track" and the alias "toggl track". The id is
// what the provider row and kEntries must share; the array names matter only inside this table.
constexpr GeneratedResourceKind kTogglKinds[] = {{"time_project", "Toggl Track time project"}};
constexpr Sv kTogglAliases[] = {"toggl track", "time project", "project list"};
constexpr GeneratedField kTogglConfig[] = {
    base_url_field("Official Toggl Track API base URL.", "https://api.track.toggl.com")};
// The form asks for a single value although HTTP Basic needs a user name and a password. The
// user's token fills the first part, and the fixed word "api_token" is the second, so there is no
// password field to add here.
constexpr GeneratedField kTogglCredentials[] = {
    api_key_field("Toggl Track API credential",
                  "Toggl Track API token used as the Basic authentication username. Nuvra "
                  "supplies the documented api_token password internally.")};

// Torii
constexpr GeneratedAction kToriiActions[] = {
    {"app.list", "List Torii applications", "resource", "saas_app_results"}};
// The kind "saas_app" and the action "app.list" use different words for the same thing, and the
// aliases carry both: "saas app" and "app list".
constexpr GeneratedResourceKind kToriiKinds[] = {{"saas_app", "Torii saas app"}};
constexpr Sv kToriiAliases[] = {"torii", "saas app", "app list"};
constexpr GeneratedField kToriiConfig[] = {
    base_url_field("Official or account-specific Torii API base URL.", "https://api.toriihq.com")};
constexpr GeneratedField kToriiCredentials[] = {
    api_key_field("Torii API credential", "Least-privilege read-only credential for Torii.")};

// TPSCheck
constexpr GeneratedAction kTpscheckActions[] = {
    {"account.read", "Read TPSCheck account status", "resource", "account_status"}};
constexpr GeneratedResourceKind kTpscheckKinds[] = {{"communication_account", "TPSCheck account"}};
// The category "compliance" is the second alias, and "communication" is added although the
// provider is not in that category. It does match the tier and pack in its row, which are the
// communication ones.
constexpr Sv kTpscheckAliases[] = {"tpscheck", "compliance", "communication"};
constexpr GeneratedField kTpscheckConfig[] = {
    base_url_field("Official, regional, workspace, or self-hosted TPSCheck API base URL.",
                   "https://www.tpscheck.uk")};
// Like TelTel's and TextIt's, this text speaks of a future executor, and the row does not set
// action_ready. The entry still appears in the listing under "account.read".
constexpr GeneratedField kTpscheckCredentials[] = {api_key_field(
    "TPSCheck credential", "Least-privilege credential for a future TPSCheck read-only executor.")};

// Trello: an API key and a user token, both secret.
constexpr GeneratedAction kTrelloActions[] = {
    {"card.search", "Search Trello cards", "query", "card_results"},
    {"board.read", "Read Trello board", "board", "board_summary"},
};
// One kind serves two actions. A card search is listed under "board" as well, so the kind in
// kEntries does not tell the two Trello entries apart; the action id does.
constexpr GeneratedResourceKind kTrelloKinds[] = {{"board", "Trello boards"}};
// The last alias is not ASCII. A string_view counts bytes and not characters: in UTF-8 these two
// characters take three bytes each, so its size is 6. Code that cuts or compares aliases by length
// must not split such a character.
constexpr Sv kTrelloAliases[] = {"boards", "cards", "trello", "看板"};
constexpr GeneratedField kTrelloConfig[] = {
    base_url_field("Official Trello REST API base URL.", "https://api.trello.com")};
// Two secrets are needed, one for the app and one for the user, so the second field is written out
// in full with its own key, "apiToken". Its order is 3, while the API key takes the helper's
// default. Type "password" and secret = true go together here and should stay so, or the token
// would be handled as an ordinary setting.
constexpr GeneratedField kTrelloCredentials[] = {
    api_key_field("Trello API key", "The API key from the Trello Power-Up administration page."),
    {.key = "apiToken",
     .type = "password",
     .title = "Trello user token",
     .description =
         "A read-only Trello user token generated through the official authorization page.",
     .order = 3,
     .secret = true,
     .doc_section = "credential"},
};

// Twenty CRM: every workspace has its own domain.
constexpr GeneratedAction kTwentyCrmActions[] = {
    {"company.list", "List Twenty CRM companies", "resource", "company_results"}};
constexpr GeneratedResourceKind kTwentyCrmKinds[] = {{"company", "Twenty CRM company"}};
constexpr Sv kTwentyCrmAliases[] = {"twenty crm", "company", "company list"};
// The second provider with the {siteDomain} pattern, after TalentLMS. The braces must stay in step
// with official_base_url in its row, and the address needs a workspace's domain before it can be
// used.
constexpr GeneratedField kTwentyCrmConfig[] = {base_url_field(
    "Official or account-specific Twenty CRM API base URL.", "https://{siteDomain}")};
constexpr GeneratedField kTwentyCrmCredentials[] = {api_key_field(
    "Twenty CRM API credential", "Least-privilege read-only credential for Twenty CRM.")};

// Twilio: the account SID scopes the path; an API key SID and secret sign in.
constexpr GeneratedAction kTwilioActions[] = {
    {"message.list", "List recent Twilio messages", "query", "message_results"}};
constexpr GeneratedResourceKind kTwilioKinds[] = {{"communications", "Twilio account"}};
// The provider's own name is not among these words, unlike in the other lists, so a search for it
// has to look at the id or display_name as well. The last alias is two non-ASCII characters, which
// is 6 bytes in UTF-8.
constexpr Sv kTwilioAliases[] = {"sms", "voice", "messaging", "communications", "短信"};
// The account SID identifies an account but does not grant access, so it is a plain setting with
// secret = false. It has no default and is not marked optional, whereas the base URL has both.
// Orders 1 and 2 are used here and the credentials carry on from 3, which gives one sequence over
// the two lists.
constexpr GeneratedField kTwilioConfig[] = {
    {.key = "accountSid",
     .type = "string",
     .title = "Account SID",
     .description = "Twilio Account SID used to scope read-only API requests.",
     .order = 1,
     .secret = false,
     .doc_section = "credential"},
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official Twilio API base URL.",
     .default_value = "https://api.twilio.com",
     .order = 2,
     .secret = false,
     .doc_section = "advanced",
     .optional = true},
};
// Continues the numbering of the config list: settings are 1 and 2, the key's SID is 3 and its
// secret is 4. The helper builds the first field, and the second is written out because it needs
// its own key, "apiSecret". Adding a setting above would mean renumbering these two.
constexpr GeneratedField kTwilioCredentials[] = {
    api_key_field("API key SID", "Restricted Twilio API key SID.", 3),
    {.key = "apiSecret",
     .type = "password",
     .title = "API key secret",
     .description = "Secret paired with the Twilio API key SID.",
     .order = 4,
     .secret = true,
     .doc_section = "credential"},
};

// 2Chat
constexpr GeneratedAction kTwochatActions[] = {
    {"contact.list", "List 2Chat contacts", "resource", "contact_results"}};
// The id is "twochat" and not "2chat": it begins with the t under which this table is installed,
// and a C++ name cannot begin with a digit. Titles and labels keep the product's own spelling.
constexpr GeneratedResourceKind kTwochatKinds[] = {{"contact", "2Chat contact"}};
constexpr Sv kTwochatAliases[] = {"2chat", "channel", "channel list"};
constexpr GeneratedField kTwochatConfig[] = {
    base_url_field("Official or account-specific 2Chat API base URL.", "https://api.p.2chat.io")};
constexpr GeneratedField kTwochatCredentials[] = {
    api_key_field("2Chat API credential", "Least-privilege read-only credential for 2Chat.")};

// Typeform
constexpr GeneratedAction kTypeformActions[] = {
    {"form.search", "Search Typeform forms", "query", "form_results"},
    {"response.read", "Read Typeform responses", "form", "response_results"},
};
// Both Typeform actions, the form search and the reading of responses, are listed under this one
// kind. No config array follows, and the provider's row leaves connection_config out, so no base
// URL field is declared; the address stands in official_base_url alone.
constexpr GeneratedResourceKind kTypeformKinds[] = {{"form", "Typeform forms"}};
constexpr Sv kTypeformAliases[] = {"forms", "survey", "typeform", "问卷"};
// The order is 1 because no config field comes before it. Compare Twilio, where the same helper
// gets 3 after two settings.
constexpr GeneratedField kTypeformCredentials[] = {api_key_field(
    "Typeform personal access token",
    "Read-only token used by Nuvra to call Typeform APIs through App Connections.", 1)};

// Typefully
constexpr GeneratedAction kTypefullyActions[] = {
    {"draft.list", "Read Typefully draft", "resource", "draft_results"}};
// The action's id is "draft.list", but its label says "Read Typefully draft". The label is display
// text and is repeated word for word in kEntries; lookups should use the id.
constexpr GeneratedResourceKind kTypefullyKinds[] = {{"draft", "Typefully draft"}};
constexpr Sv kTypefullyAliases[] = {"typefully", "draft", "list"};
// The only field declared for this provider, which has no config array either. No order is passed,
// so the helper's default applies, unlike for Typeform above.
constexpr GeneratedField kTypefullyCredentials[] = {
    api_key_field("Typefully API credential", "Least-privilege read credential for Typefully.")};

// In registration order, after the first thirteen.
constexpr GeneratedProvider kLaterProviders[] = {
    {.id = "tiktok",
     .display_name = "TikTok",
     .category = "Marketing",
     .auth_type = "oauth2",
     .actions = kTiktokActions,
     .resource_kinds = kTiktokKinds,
     .manifest_version = "1.0.0",
     .aliases = kTiktokAliases,
     .docs_connect = "https://developers.tiktok.com/doc/overview/",
     .setup_guide_url = "https://developers.tiktok.com/doc/overview/",
     .official_base_url = "https://open.tiktokapis.com",
     .brand_color = "#4F6BFF",
     .pack_tier = "high_value_action_ready_v1",
     .provider_pack = "nuvra_use_case_apps_v1",
     .website_url = "https://tiktok.com",
     .local_asset = "/connection-brands/apps/tiktok.svg",
     .auth_label = "TikTok OAuth",
     .oauth = kTiktokOAuth,
     .delivery_mode = "byo_oauth",
     .connection_config = kTiktokConfig,
     .credential_fields = kTiktokCredentials,
     .action_ready = true,
     .manifest_fingerprint = "4b2b4f97572cda587bfd6838853e4ccd4ce76f396db46e395eb6c78c174635bb"},
    {.id = "timecamp",
     .display_name = "TimeCamp",
     .category = "Time Tracking",
     .actions = kTimecampActions,
     .resource_kinds = kTimecampKinds,
     .aliases = kTimecampAliases,
     .docs_connect = "https://developer.timecamp.com",
     .setup_guide_url = "https://developer.timecamp.com",
     .official_base_url = "https://app.timecamp.com",
     .brand_color = "#4F6BED",
     .pack_tier = kCollaborationTier,
     .provider_pack = kCollaborationPack,
     .website_url = "https://www.timecamp.com",
     .local_asset = "/connection-brands/apps/timecamp.png",
     .auth_label = "TimeCamp API credential",
     .connection_config = kTimecampConfig,
     .credential_fields = kTimecampCredentials,
     .manifest_fingerprint = "a3299b6ad3210b013beea3e147fc56fac01d6ebeb9e5d96263c97c9cceefd6b9"},
    {.id = "timelink",
     .display_name = "timelink",
     .category = "Scheduling",
     .actions = kTimelinkActions,
     .resource_kinds = kTimelinkKinds,
     .aliases = kTimelinkAliases,
     .docs_connect = "https://timelink.io",
     .setup_guide_url = "https://timelink.io",
     .official_base_url = "https://api.timelink.io",
     .brand_color = "#4F6BED",
     .pack_tier = kCollaborationTier,
     .provider_pack = kCollaborationPack,
     .website_url = "https://timelink.io",
     .local_asset = "/connection-brands/apps/timelink.png",
     .auth_label = "timelink API credential",
     .connection_config = kTimelinkConfig,
     .credential_fields = kTimelinkCredentials,
     .manifest_fingerprint = "56c1f79b2dea97e564c0e8b57376d936594305695998516b38bb6b8f10ce1a1f"},
    {.id = "tldv",
     .display_name = "tl;dv",
     .category = "Meetings",
     .actions = kTldvActions,
     .resource_kinds = kTldvKinds,
     .aliases = kTldvAliases,
     .docs_connect = "https://doc.tldv.io",
     .setup_guide_url = "https://doc.tldv.io",
     .official_base_url = "https://pasta.tldv.io",
     .brand_color = "#4F6BED",
     .pack_tier = kCollaborationTier,
     .provider_pack = kCollaborationPack,
     .website_url = "https://tldv.io",
     .local_asset = "/connection-brands/apps/tldv.png",
     .auth_label = "tl;dv API credential",
     .connection_config = kTldvConfig,
     .credential_fields = kTldvCredentials,
     .manifest_fingerprint = "2c09e6ac8ba8b369c34c2470f0891b6b8b5137411fc7810680321ac17a9cb77b"},
    {.id = "todoist",
     .display_name = "Todoist",
     .category = "Task Management",
     .actions = kTodoistActions,
     .resource_kinds = kTodoistKinds,
     .aliases = kTodoistAliases,
     .docs_connect = "https://developer.todoist.com/guides/#authorization",
     .setup_guide_url = "https://developer.todoist.com/rest/v2/",
     .official_base_url = "https://api.todoist.com",
     .brand_color = "#4F6BED",
     .pack_tier = kCollaborationTier,
     .provider_pack = kCollaborationPack,
     .website_url = "https://todoist.com",
     .local_asset = "/connection-brands/apps/todoist.svg",
     .auth_label = "Todoist API credential",
     .connection_config = kTodoistConfig,
     .credential_fields = kTodoistCredentials,
     .action_ready = true,
     .manifest_fingerprint = "6237343dcc36b7beb98e12ccadab80a79d1798d66b3ae990da0b2dd5ba18f94c"},
    {.id = "toggl_track",
     .display_name = "Toggl Track",
     .category = "Time Tracking",
     .actions = kTogglActions,
     .resource_kinds = kTogglKinds,
     .aliases = kTogglAliases,
     .docs_connect = "https://engineering.toggl.com/docs/authentication/",
     .setup_guide_url = "https://engineering.toggl.com/docs/",
     .official_base_url = "https://api.track.toggl.com",
     .brand_color = "#4F6BED",
     .pack_tier = kCollaborationTier,
     .provider_pack = kCollaborationPack,
     .website_url = "https://toggl.com/track",
     .icon_url = "https://toggl.com/track/favicon.ico",
     .favicon_url = "https://toggl.com/favicon.ico",
     .local_asset = "/connection-brands/apps/toggl_track.svg",
     .auth_label = "Toggl Track API credential",
     .connection_config = kTogglConfig,
     .credential_fields = kTogglCredentials,
     .action_ready = true,
     .manifest_fingerprint = "966df2a164d77d89194522fbb3d7a48ec8acc31bcd3c29d7a6199f9d215a5d90"},
    {.id = "torii",
     .display_name = "Torii",
     .category = "SaaS Management",
     .actions = kToriiActions,
     .resource_kinds = kToriiKinds,
     .aliases = kToriiAliases,
     .docs_connect = "https://developers.toriihq.com",
     .setup_guide_url = "https://developers.toriihq.com",
     .official_base_url = "https://api.toriihq.com",
     .brand_color = "#4F6BED",
     .pack_tier = kCollaborationTier,
     .provider_pack = kCollaborationPack,
     .website_url = "https://www.toriihq.com",
     .local_asset = "/connection-brands/apps/torii.svg",
     .auth_label = "Torii API credential",
     .connection_config = kToriiConfig,
     .credential_fields = kToriiCredentials,
     .manifest_fingerprint = "debb88d5ca8d3d4c2cf09c5259e94f41c9aff354fed415ed209a3293648b47d2"},
    {.id = "tpscheck",
     .display_name = "TPSCheck",
     .category = "Compliance",
     .actions = kTpscheckActions,
     .resource_kinds = kTpscheckKinds,
     .aliases = kTpscheckAliases,
     .docs_connect = "https://www.tpscheck.uk",
     .setup_guide_url = "https://www.tpscheck.uk",
     .official_base_url = "https://www.tpscheck.uk",
     .brand_color = "#4F6BED",
     .pack_tier = kCommunicationTier,
     .provider_pack = kCommunicationPack,
     .website_url = "https://www.tpscheck.uk",
     .local_asset = "/connection-brands/apps/tpscheck.png",
     .auth_label = "TPSCheck connection credential",
     .connection_config = kTpscheckConfig,
     .credential_fields = kTpscheckCredentials,
     .manifest_fingerprint = "65ea24a374f6ccf9bad0b4f391093b86b42682cb17a7c3638ab7c44c74c7763f"},
    {.id = "trello",
     .display_name = "Trello",
     .category = "Project Management",
     .actions = kTrelloActions,
     .resource_kinds = kTrelloKinds,
     .aliases = kTrelloAliases,
     .docs_connect = "https://developer.atlassian.com/cloud/trello/guides/rest-api/authorization/",
     .setup_guide_url = "https://developer.atlassian.com/cloud/trello/rest/api-group-actions/",
     .official_base_url = "https://api.trello.com",
     .brand_color = "#0079BF",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://trello.com",
     .local_asset = "/connection-brands/apps/trello.svg",
     .auth_label = "Trello API key and user token",
     .connection_config = kTrelloConfig,
     .credential_fields = kTrelloCredentials,
     .action_ready = true,
     .manifest_fingerprint = "c8ab64739d41994b9725ae1738209aeef0b74ab8c1e29729cb279dfae582cb18"},
    {.id = "twenty_crm",
     .display_name = "Twenty CRM",
     .category = "CRM",
     .actions = kTwentyCrmActions,
     .resource_kinds = kTwentyCrmKinds,
     .aliases = kTwentyCrmAliases,
     .docs_connect = "https://twenty.com/developers",
     .setup_guide_url = "https://twenty.com/developers",
     .official_base_url = "https://{siteDomain}",
     .brand_color = "#4F6BED",
     .pack_tier = kCollaborationTier,
     .provider_pack = kCollaborationPack,
     .website_url = "https://twenty.com",
     .local_asset = "/connection-brands/apps/twenty_crm.png",
     .auth_label = "Twenty CRM API credential",
     .connection_config = kTwentyCrmConfig,
     .credential_fields = kTwentyCrmCredentials,
     .manifest_fingerprint = "6b1a9c506fd3d1321585b3ba81a4db1206fbe4fe4fe0a76497b37dae8e59f723"},
    {.id = "twilio",
     .display_name = "Twilio",
     .category = "Communication",
     .actions = kTwilioActions,
     .resource_kinds = kTwilioKinds,
     .aliases = kTwilioAliases,
     .docs_connect = "https://www.twilio.com/docs/iam/api-keys",
     .setup_guide_url = "https://www.twilio.com/docs/usage/api",
     .official_base_url = "https://api.twilio.com",
     .brand_color = "#F22F46",
     .pack_tier = "commercial_readonly_expansion_v1",
     .website_url = "https://www.twilio.com",
     .local_asset = "/connection-brands/apps/twilio.svg",
     .auth_label = "Twilio API credentials",
     .connection_config = kTwilioConfig,
     .credential_fields = kTwilioCredentials,
     .action_ready = true,
     .manifest_fingerprint = "4dabef064e668544b3ed6889e3020b96c7cbe47dbd0573ace84bc8374f9ae4cb"},
    {.id = "twochat",
     .display_name = "2Chat",
     .category = "Communication",
     .actions = kTwochatActions,
     .resource_kinds = kTwochatKinds,
     .aliases = kTwochatAliases,
     .docs_connect = "https://developers.2chat.co/docs/intro",
     .setup_guide_url = "https://developers.2chat.co/docs/intro",
     .official_base_url = "https://api.p.2chat.io",
     .brand_color = "#2F49FF",
     .pack_tier = "commercial_readonly_expansion_v2",
     .website_url = "https://2chat.co",
     .local_asset = "/connection-brands/apps/twochat.png",
     .auth_label = "2Chat API credential",
     .connection_config = kTwochatConfig,
     .credential_fields = kTwochatCredentials,
     .action_ready = true,
     .manifest_fingerprint = "b51d8c26d627c1ce6db7392f6a9d93df3b0974635e1653fff5f0837cb57c54a0"},
    {.id = "typeform",
     .display_name = "Typeform",
     .category = "Forms",
     .actions = kTypeformActions,
     .resource_kinds = kTypeformKinds,
     .aliases = kTypeformAliases,
     .docs_connect = "https://www.typeform.com/developers/get-started/personal-access-token/",
     .setup_guide_url = "https://www.typeform.com/developers/",
     .official_base_url = "https://api.typeform.com",
     .brand_color = "#262627",
     .pack_tier = "commercial_readonly_expansion_v1",
     .provider_pack = "nuvra_commercial_apps_v1",
     .website_url = "https://www.typeform.com",
     .local_asset = "/connection-brands/apps/typeform.svg",
     .auth_label = "Typeform personal access token",
     .credential_fields = kTypeformCredentials,
     .action_ready = true,
     .manifest_fingerprint = "1a1f67d2637e1db99f8f1ee37c8832e166aea159a6b772cd3ec63b080dd0cf56"},
    {.id = "typefully",
     .display_name = "Typefully",
     .category = "Marketing",
     .actions = kTypefullyActions,
     .resource_kinds = kTypefullyKinds,
     .manifest_version = "1.0.0",
     .aliases = kTypefullyAliases,
     .docs_connect = "https://support.typefully.com/en/articles/8718287-typefully-api",
     .setup_guide_url = "https://support.typefully.com/en/articles/8718287-typefully-api",
     .official_base_url = "https://api.typefully.com",
     .brand_color = "#4F6BFF",
     .pack_tier = "high_value_action_ready_v1",
     .provider_pack = "nuvra_use_case_apps_v1",
     .website_url = "https://typefully.com",
     .local_asset = "/connection-brands/apps/typefully.png",
     .auth_label = "Typefully API credential",
     .credential_fields = kTypefullyCredentials,
     .action_ready = true,
     .manifest_fingerprint = "3494972f430969c72998d8f5a3f2fc42b72703e2ab77b8b60ad200824a81656f"},
};

// The permission list of 25 of the 29 entries below. The other four, for Tavily, TickTick, TikTok
// and Twilio, have lists of their own, so a change here does not reach them.
constexpr Sv kRead[] = {"read"};
constexpr Sv kWebSearch[] = {"web.search"};
// Must match kTicktickScopes, which is what the OAuth row requests. They are two separate arrays
// with the same text, and the same holds for kVideoList and kTiktokScopes.
constexpr Sv kTasksRead[] = {"tasks:read"};
constexpr Sv kVideoList[] = {"video.list"};
// A permission name and not an action id: Twilio's action is "message.list", while this is
// "messages.read". The two are close enough to be mixed up when a row is edited.
constexpr Sv kMessagesRead[] = {"messages.read"};

// One row per action, so 27 providers give 29 rows, Trello and Typeform having two each. The
// members are positional: provider id, kind, action id, label, permissions, auth kind. The first
// four are plain text, so swapping two of them would still compile. The rows follow the order of
// the provider arrays, and "oauth2" stands in the two rows whose provider sets that auth_type.
constexpr GeneratedListingEntry kEntries[] = {
    {"talenthr", "employee", "people.list", "List TalentHR people", kRead, "api_key"},
    {"talentlms", "course", "course.list", "List TalentLMS courses", kRead, "api_key"},
    {"tally", "form", "form.list", "List Tally forms", kRead, "api_key"},
    {"tave", "job", "job.list", "List Tave jobs", kRead, "api_key"},
    {"tavily", "search_engine", "web.search", "Search the web", kWebSearch, "api_key"},
    {"teamcamp", "project", "project.list", "List Teamcamp projects", kRead, "api_key"},
    {"teamtailor", "job", "job.list", "List Teamtailor jobs", kRead, "api_key"},
    {"telnyx", "number_order", "number_order.list", "List Telnyx number orders", kRead, "api_key"},
    {"teltel", "communication_account", "account.read", "Read TelTel account status", kRead,
     "api_key"},
    {"tencent_docs", "document", "file.list", "List Tencent Docs files", kRead, "api_key"},
    {"textit", "communication_account", "account.read", "Read TextIt account status", kRead,
     "api_key"},
    {"ticktick", "task_project", "project.list", "List TickTick projects", kTasksRead, "oauth2"},
    {"tidb_cloud", "database_project", "project.list", "List TiDB Cloud projects", kRead,
     "api_key"},
    {"tiktok", "video", "video.list", "Read TikTok video", kVideoList, "oauth2"},
    {"timecamp", "time_task", "task.list", "List TimeCamp tasks", kRead, "api_key"},
    {"timelink", "schedule_event", "event.list", "List timelink events", kRead, "api_key"},
    {"tldv", "meeting", "meeting.list", "List tl;dv meetings", kRead, "api_key"},
    {"todoist", "task_project", "project.list", "List Todoist projects", kRead, "api_key"},
    {"toggl_track", "time_project", "project.list", "List Toggl Track projects", kRead, "api_key"},
    {"torii", "saas_app", "app.list", "List Torii applications", kRead, "api_key"},
    {"tpscheck", "communication_account", "account.read", "Read TPSCheck account status", kRead,
     "api_key"},
    {"trello", "board", "card.search", "Search Trello cards", kRead, "api_key"},
    {"trello", "board", "board.read", "Read Trello board", kRead, "api_key"},
    {"twenty_crm", "company", "company.list", "List Twenty CRM companies", kRead, "api_key"},
    {"twilio", "communications", "message.list", "List recent Twilio messages", kMessagesRead,
     "api_key"},
    {"twochat", "contact", "contact.list", "List 2Chat contacts", kRead, "api_key"},
    {"typeform", "form", "form.search", "Search Typeform forms", kRead, "api_key"},
    {"typeform", "form", "response.read", "Read Typeform responses", kRead, "api_key"},
    {"typefully", "draft", "draft.list", "Read Typefully draft", kRead, "api_key"},
};

}  // namespace

// Builds the providers in table order, the 13 of kProviders and then the 14 of kLaterProviders,
// and adds them to the caller's catalog. Nothing is skipped: rows without action_ready are built
// too. A new provider needs a row in one of the two arrays, placed so that the ids stay in
// ascending order.
void register_provider_pool_t(catalog::ConnectorCatalogContribution& catalog) {
  for (const GeneratedProvider& provider : kProviders) build_generated_provider(catalog, provider);
  // Has to come second. The last id of the first array is "tidb_cloud" and the first one here is
  // "tiktok", so swapping the loops would break the ascending order of registration.
  for (const GeneratedProvider& provider : kLaterProviders) {
    build_generated_provider(catalog, provider);
  }
}

// Answers from kEntries and not from the provider arrays, so a provider added there alone would be
// registered but have no entry to list. The optional result lets a caller tell "no answer" from a
// list, and the request is passed through unchanged for the shared helper to apply.
std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_t(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  return generated_listing(kEntries, provider_id, request);
}

// Connects this letter to the pool in three steps: the request lookups, the listing and the
// catalog builder. They are separate registrations under the same letter, so leaving one out would
// cut off that part while the others still worked. The functions are handed over as pointers and
// none of them is called here, which means that installing does not build the catalog.
void install_provider_pool_letter_t() {
  // The letter is the key for this table, and the two calls below must use the same one. The three
  // functions answer for a provider and action pair: whether it is supported, its id, and its
  // request spec.
  install_provider_pool_letter_table(
      't', ProviderPoolLetterTable{&provider_pool_supports_t, &provider_pool_action_id_t,
                                   &provider_pool_request_spec_t});
  install_provider_pool_letter_listing('t', &provider_pool_listing_t);
  // Passes the address of register_provider_pool_t, which needs a catalog to write to and so
  // cannot run at this point. It runs when the holder of the pointer calls it with one.
  catalog::install_provider_pool_letter_builder('t', &register_provider_pool_t);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
