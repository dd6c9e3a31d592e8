// The letter-j providers as constant rows, Jira then JumpCloud. Values that follow from the id
// (record summary, manifest id, i18n keys, ids of the app connection and handles) are formed
// by the shared builder; everything else is written here.
#include "domain/connectors/provider_pool/generated/j/letter_j_rows.h"

#include <array>

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// Jira
constexpr GeneratedAction kJiraActions[] = {
    {"issue.search", "Search Jira issues", "query", "issue_results"},
    {"project.read", "Read Jira projects", "project", "project_summary"},
};
constexpr GeneratedResourceKind kJiraKinds[] = {
    {"site", "Jira site"},
};
constexpr Sv kJiraAliases[] = {"issues", "tickets", "atlassian", "project management", "缺陷"};
constexpr GeneratedField kJiraConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Workspace base URL",
     .description = "Base URL for Jira workspace or tenant API calls.",
     .example = "https://www.atlassian.com/software/jira",
     .order = 10,
     .secret = false,
     .doc_section = "connection"},
};
constexpr GeneratedField kJiraCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "Jira API token",
     .description = "Read-only token used by Nuvra to call Jira APIs through App Connections.",
     .order = 1,
     .secret = true,
     .doc_section = "credential"},
};

// JumpCloud
constexpr GeneratedAction kJumpcloudActions[] = {
    {"user.list", "List JumpCloud users", "resource", "identity_user_results"},
};
constexpr GeneratedResourceKind kJumpcloudKinds[] = {
    {"identity_user", "JumpCloud identity user"},
};
constexpr Sv kJumpcloudAliases[] = {"jumpcloud", "identity user", "user list"};
constexpr GeneratedField kJumpcloudConfig[] = {
    {.key = "baseUrl",
     .type = "url",
     .title = "Base URL",
     .description = "Official, regional, workspace, or cluster JumpCloud base URL.",
     .default_value = "https://console.jumpcloud.com",
     .order = 1,
     .secret = false,
     .doc_section = "advanced"},
};
constexpr GeneratedField kJumpcloudCredentials[] = {
    {.key = "apiKey",
     .type = "password",
     .title = "JumpCloud credential",
     .description = "Least-privilege read-only credential for JumpCloud.",
     .order = 2,
     .secret = true,
     .doc_section = "credential"},
};

// In the order the letter registers them.
const std::array<GeneratedProvider, 2> kProviders = {{
    {.id = "jira",
     .display_name = "Jira",
     .category = "Project Management",
     .actions = kJiraActions,
     .resource_kinds = kJiraKinds,
     .manifest_version = "0.1.0",
     .aliases = kJiraAliases,
     .docs_connect = "https://developer.atlassian.com/cloud/jira/platform/oauth-2-3lo-apps/",
     .setup_guide_url = "https://developer.atlassian.com/cloud/jira/platform/rest/v3/intro/",
     .brand_color = "#0052CC",
     .pack_tier = "commercial_readonly_seed",
     .provider_pack = "nuvra_core_business_apps_v1",
     .website_url = "https://www.atlassian.com/software/jira",
     .icon_url = "https://www.atlassian.com/favicon.ico",
     .favicon_url = "https://www.atlassian.com/favicon.ico",
     .local_asset = "/connection-brands/apps/jira.svg",
     .auth_label = "Jira API token",
     .connection_config = kJiraConfig,
     .credential_fields = kJiraCredentials,
     .action_ready = true,
     .manifest_fingerprint = "1e241171edd7e9a6e0b36f20a264adcad23deb1bee975e24132707a6c0ccbc2d"},
    {.id = "jumpcloud",
     .display_name = "JumpCloud",
     .category = "Identity",
     .actions = kJumpcloudActions,
     .resource_kinds = kJumpcloudKinds,
     .manifest_version = "0.1.0",
     .aliases = kJumpcloudAliases,
     .docs_connect = "https://jumpcloud.com/support/jumpcloud-apis",
     .setup_guide_url = "https://docs.jumpcloud.com/api/",
     .official_base_url = "https://console.jumpcloud.com",
     .brand_color = "#4F6BED",
     .pack_tier = "commercial_data_readonly_v1",
     .provider_pack = "nuvra_data_apps_v1",
     .website_url = "https://jumpcloud.com",
     .local_asset = "/connection-brands/apps/jumpcloud.png",
     .auth_label = "JumpCloud API credential",
     .connection_config = kJumpcloudConfig,
     .credential_fields = kJumpcloudCredentials,
     .action_ready = true,
     .manifest_fingerprint = "1ea924fc844f6c0217715b128e29351bc3fd29dc7b90023ef132c72652ded3b6"},
}};

}  // namespace

std::span<const GeneratedProvider> letter_j_providers() { return kProviders; }

}  // namespace nuvra::domain::connectors::provider_pool::generated
