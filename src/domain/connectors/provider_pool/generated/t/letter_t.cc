// The letter-t providers as constant rows, their registration, the listing and the install.
#include "domain/connectors/provider_pool/generated/t/letter_t.h"

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/generated/generated_provider.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

constexpr Sv kCommunicationTier = "commercial_communication_catalog_v1";
constexpr Sv kCommunicationPack = "nuvra_communication_apps_v1";
constexpr Sv kCollaborationTier = "commercial_collaboration_readonly_v1";
constexpr Sv kCollaborationPack = "nuvra_collaboration_apps_v1";

// TalentHR
constexpr GeneratedAction kTalenthrActions[] = {
    {"people.list", "List TalentHR people", "resource", "employee_results"}};
constexpr GeneratedResourceKind kTalenthrKinds[] = {{"employee", "TalentHR employee"}};
constexpr Sv kTalenthrAliases[] = {"talenthr", "employee", "people list"};
constexpr GeneratedField kTalenthrConfig[] = {base_url_field(
    "Official or account-specific TalentHR API base URL.", "https://api.talenthr.io")};
constexpr GeneratedField kTalenthrCredentials[] = {
    api_key_field("TalentHR API credential", "Least-privilege read-only credential for TalentHR.")};

// TalentLMS: every account has its own site domain.
constexpr GeneratedAction kTalentlmsActions[] = {
    {"course.list", "List TalentLMS courses", "resource", "course_results"}};
constexpr GeneratedResourceKind kTalentlmsKinds[] = {{"course", "TalentLMS course"}};
constexpr Sv kTalentlmsAliases[] = {"talentlms", "course", "course list"};
constexpr GeneratedField kTalentlmsConfig[] = {
    base_url_field("Official or account-specific TalentLMS API base URL.", "https://{siteDomain}")};
constexpr GeneratedField kTalentlmsCredentials[] = {api_key_field(
    "TalentLMS API credential", "Least-privilege read-only credential for TalentLMS.")};

// Tally
constexpr GeneratedAction kTallyActions[] = {
    {"form.list", "List Tally forms", "resource", "form_results"}};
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
constexpr Sv kTaveAliases[] = {"tave", "job", "job list"};
constexpr GeneratedField kTaveConfig[] = {
    base_url_field("Official or account-specific Tave API base URL.", "https://api.tave.com")};
constexpr GeneratedField kTaveCredentials[] = {
    api_key_field("Tave API credential", "Least-privilege read-only credential for Tave.")};

// Tavily: its base URL is optional and both fields come first.
constexpr GeneratedAction kTavilyActions[] = {
    {"web.search", "Search the web", "query", "search-results"}};
constexpr GeneratedResourceKind kTavilyKinds[] = {{"search_engine", "Web search"}};
constexpr Sv kTavilyAliases[] = {"tavily", "web search", "research"};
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
constexpr GeneratedResourceKind kTeamtailorKinds[] = {{"job", "Teamtailor job"}};
constexpr Sv kTeamtailorAliases[] = {"teamtailor", "job", "job list"};
constexpr GeneratedField kTeamtailorConfig[] = {base_url_field(
    "Official or account-specific Teamtailor API base URL.", "https://api.teamtailor.com")};
constexpr GeneratedField kTeamtailorCredentials[] = {api_key_field(
    "Teamtailor API credential", "Least-privilege read-only credential for Teamtailor.")};

// Telnyx
constexpr GeneratedAction kTelnyxActions[] = {
    {"number_order.list", "List Telnyx number orders", "resource", "number_order_results"}};
constexpr GeneratedResourceKind kTelnyxKinds[] = {{"number_order", "Telnyx number order"}};
constexpr Sv kTelnyxAliases[] = {"telnyx", "communication", "number order"};
constexpr GeneratedField kTelnyxConfig[] = {base_url_field(
    "Official, regional, workspace, or self-hosted Telnyx API base URL.", "https://telnyx.com")};
constexpr GeneratedField kTelnyxCredentials[] = {api_key_field(
    "Telnyx credential", "Least-privilege credential for the Telnyx read-only action.")};

// TelTel
constexpr GeneratedAction kTeltelActions[] = {
    {"account.read", "Read TelTel account status", "resource", "account_status"}};
constexpr GeneratedResourceKind kTeltelKinds[] = {{"communication_account", "TelTel account"}};
constexpr Sv kTeltelAliases[] = {"teltel", "communication", "communication"};
constexpr GeneratedField kTeltelConfig[] = {base_url_field(
    "Official, regional, workspace, or self-hosted TelTel API base URL.", "https://www.teltel.io")};
constexpr GeneratedField kTeltelCredentials[] = {api_key_field(
    "TelTel credential", "Least-privilege credential for a future TelTel read-only executor.")};

// Tencent Docs
constexpr GeneratedAction kTencentDocsActions[] = {
    {"file.list", "List Tencent Docs files", "resource", "document_results"}};
constexpr GeneratedResourceKind kTencentDocsKinds[] = {{"document", "Tencent Docs document"}};
constexpr Sv kTencentDocsAliases[] = {"tencent docs", "document", "file list"};
constexpr GeneratedField kTencentDocsConfig[] = {base_url_field(
    "Official or account-specific Tencent Docs API base URL.", "https://docs.qq.com")};
constexpr GeneratedField kTencentDocsCredentials[] = {api_key_field(
    "Tencent Docs API credential", "Least-privilege read-only credential for Tencent Docs.")};

// TextIt
constexpr GeneratedAction kTextitActions[] = {
    {"account.read", "Read TextIt account status", "resource", "account_status"}};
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
constexpr GeneratedField kTicktickConfig[] = {
    client_id_field("TickTick client ID", "OAuth client ID from the TickTick developer center.")};
constexpr GeneratedField kTicktickCredentials[] = {client_secret_field(
    "TickTick client secret", "OAuth client secret from the TickTick developer center.")};
constexpr Sv kTicktickScopes[] = {"tasks:read"};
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
constexpr GeneratedResourceKind kTidbCloudKinds[] = {
    {"database_project", "TiDB Cloud database project"}};
constexpr Sv kTidbCloudAliases[] = {"tidb cloud", "database project", "project list"};
constexpr GeneratedField kTidbCloudConfig[] = {base_url_field(
    "Official, regional, workspace, or cluster TiDB Cloud base URL.", "https://api.tidbcloud.com")};
constexpr GeneratedField kTidbCloudCredentials[] = {
    api_key_field("TiDB Cloud credential", "Least-privilege read-only credential for TiDB Cloud.")};

// In registration order: ascending byte order of the id.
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

constexpr Sv kRead[] = {"read"};
constexpr Sv kWebSearch[] = {"web.search"};
constexpr Sv kTasksRead[] = {"tasks:read"};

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
};

}  // namespace

void register_provider_pool_t(catalog::ConnectorCatalogContribution& catalog) {
  for (const GeneratedProvider& provider : kProviders) build_generated_provider(catalog, provider);
}

std::optional<std::vector<ProviderOperationListing>> provider_pool_listing_t(
    Sv provider_id, const ProviderOperationListingRequest& request) {
  return generated_provider_listing(kEntries, provider_id, request);
}

void install_provider_pool_letter_t() {
  install_provider_pool_letter_listing('t', &provider_pool_listing_t);
  catalog::install_provider_pool_letter_builder('t', &register_provider_pool_t);
}

}  // namespace nuvra::domain::connectors::provider_pool::generated
