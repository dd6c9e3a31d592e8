// Letter j: Jira's and JumpCloud's records, connections, handles and manifests against their
// rows, the three runnable pairs with their request specifications, and the listing.
#include <gtest/gtest.h>

#include "domain/connectors/provider_pool/generated/generated_provider_test_support.h"
#include "domain/connectors/provider_pool/generated/j/letter_j.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using namespace test_support;

catalog::ConnectorCatalogContribution built() {
  catalog::ConnectorCatalogContribution c;
  build_provider_pool_letter_j(c);
  return c;
}

const std::vector<ExpectedProvider>& rows() {
  static const std::vector<ExpectedProvider> r = {
      {.id = "jira",
       .name = "Jira",
       .category = "Project Management",
       .ready = true,
       .actions = {"issue.search", "project.read"},
       .titles = {"Search Jira issues", "Read Jira projects"},
       .input_kinds = {"query", "project"},
       .output_kinds = {"issue_results", "project_summary"},
       .kind = "site",
       .kind_title = "Jira site",
       .aliases = {"issues", "tickets", "atlassian", "project management", "缺陷"},
       .color = "#0052CC",
       .asset = "/connection-brands/apps/jira.svg",
       .tier = "commercial_readonly_seed",
       .pack = "nuvra_core_business_apps_v1",
       .config_keys = {"baseUrl"},
       .credential_keys = {"apiKey"}},
      {.id = "jumpcloud",
       .name = "JumpCloud",
       .category = "Identity",
       .ready = true,
       .actions = {"user.list"},
       .titles = {"List JumpCloud users"},
       .input_kinds = {"resource"},
       .output_kinds = {"identity_user_results"},
       .kind = "identity_user",
       .kind_title = "JumpCloud identity user",
       .aliases = {"jumpcloud", "identity user", "user list"},
       .color = "#4F6BED",
       .asset = "/connection-brands/apps/jumpcloud.png",
       .tier = "commercial_data_readonly_v1",
       .pack = "nuvra_data_apps_v1",
       .config_keys = {"baseUrl"},
       .credential_keys = {"apiKey"}},
  };
  return r;
}

TEST(LetterJCatalog, RecordsConnectionsAndHandlesFollowTheirRows) {
  const catalog::ConnectorCatalogContribution c = built();
  expect_catalog(c, rows());
  expect_separate_copies(c);
  EXPECT_EQ(built().definitions, c.definitions);
}

TEST(LetterJCatalog, TheManifestsTextsOfTheirOwn) {
  const catalog::ConnectorCatalogContribution c = built();
  const bj::value& jira = manifest_of(c, "jira");
  // The workspace URL has an example and no default; the site is the user's own.
  EXPECT_EQ(json::write(jira.at("connectionConfig")),
            R"([{"description":"Base URL for Jira workspace or tenant API calls.",)"
            R"("docSection":"connection","example":"https://www.atlassian.com/software/jira",)"
            R"("key":"baseUrl","optional":false,"order":10,"secret":false,)"
            R"("title":"Workspace base URL","type":"url"}])");
  EXPECT_EQ(json::write(jira.at("credentialFields")),
            R"([{"description":"Read-only token used by Nuvra to call Jira APIs through App )"
            R"(Connections.","docSection":"credential","key":"apiKey","optional":false,)"
            R"("order":1,"secret":true,"title":"Jira API token","type":"password"}])");
  EXPECT_TRUE(jira.at("officialBaseUrl").is_null());
  EXPECT_EQ(jira.at("auth").at("label"), "Jira API token");
  EXPECT_EQ(jira.at("brand").at("websiteUrl"), jira.at("connectionConfig").at(0).at("example"));
  EXPECT_TRUE(text(jira.at("docsConnect")).ends_with("/cloud/jira/platform/oauth-2-3lo-apps/"));
  EXPECT_TRUE(text(jira.at("setupGuideUrl")).ends_with("/cloud/jira/platform/rest/v3/intro/"));
  const bj::value& jc = manifest_of(c, "jumpcloud");
  EXPECT_EQ(jc.at("connectionConfig").at(0).at("defaultValue"), jc.at("officialBaseUrl"));
  EXPECT_EQ(jc.at("connectionConfig").at(0).at("description"),
            "Official, regional, workspace, or cluster JumpCloud base URL.");
  EXPECT_EQ(jc.at("credentialFields").at(0).at("title"), "JumpCloud credential");
  EXPECT_EQ(jc.at("credentialFields").at(0).at("order"), 2);
  EXPECT_TRUE(text(jc.at("docsConnect")).ends_with("/support/jumpcloud-apis"));
  EXPECT_TRUE(text(jc.at("setupGuideUrl")).ends_with("/api/"));
}

const LetterLookups kLookups{&provider_pool_supports_j, &provider_pool_action_id_j,
                             &provider_pool_request_spec_j};

TEST(LetterJTables, TheThreePairsAndNothingElse) {
  expect_runnable(
      kLookups,
      {{"jira", "issue.search", "jira.issue.search", "GET", "/rest/api/3/search/jql"},
       {"jira", "project.read", "jira.project.read", "GET", "/rest/api/3/project/{resourceId}"},
       {"jumpcloud", "user.list", "jumpcloud.user.list", "GET", "/api/systemusers"}});
  expect_unknown(kLookups, {{"jira", "user.list"},
                            {"jumpcloud", "issue.search"},
                            {"Jira", "issue.search"},
                            {"jira ", "issue.search"},
                            {"jira", "issue.search "},
                            {"jira", "issue.searc"},
                            {"jira", "Issue.search"},
                            {"jumpcloud", "user.lists"},
                            {"klaviyo", "campaign.list"},
                            {"", ""}});
}

TEST(LetterJTables, JiraGoesOnlyToTheConnectionsSite) {
  for (const char* action : {"issue.search", "project.read"}) {
    SCOPED_TRACE(action);
    const ProviderRequestSpec s = *provider_pool_request_spec_j("jira", action);
    EXPECT_FALSE(s.base_url);
    EXPECT_TRUE(s.requires_connection_base_url);
    EXPECT_EQ(s.header_name, "Authorization");
    EXPECT_EQ(s.header_prefix, "Bearer ");
    EXPECT_TRUE(s.static_headers.empty());
    EXPECT_EQ(s.max_attempts, 2u);
    EXPECT_EQ(s.response_byte_limit, 65536u);
    EXPECT_EQ(s.executor, "generic_http");
  }
  const ProviderRequestSpec search = *provider_pool_request_spec_j("jira", "issue.search");
  const std::string jql(search.default_query[0].value);
  EXPECT_EQ(jql, R"(text ~ "{query}" OR summary ~ "{query}")");
  EXPECT_EQ(jql.size(), 39u);
  EXPECT_EQ(name_values(search.default_query),
            (std::vector<std::pair<std::string, std::string>>{{"jql", jql}, {"maxResults", "10"}}));
  EXPECT_EQ(std::vector<std::string_view>(search.required_input_fields.begin(),
                                          search.required_input_fields.end()),
            std::vector<std::string_view>{"query"});
  EXPECT_EQ(search.list_pointer, "issues");
  EXPECT_EQ(search.title_path, "key");
  EXPECT_EQ(search.summary_path, "fields.summary");
  EXPECT_FALSE(search.url_path);
  const ProviderRequestSpec project = *provider_pool_request_spec_j("jira", "project.read");
  EXPECT_EQ(project.required_input_fields[0], "resourceId");
  EXPECT_TRUE(project.default_query.empty());
  EXPECT_FALSE(project.list_pointer);
  EXPECT_EQ(project.title_path, "name");
  EXPECT_EQ(project.summary_path, "key");
}

TEST(LetterJTables, JumpCloudSendsTheBareKey) {
  const ProviderRequestSpec s = *provider_pool_request_spec_j("jumpcloud", "user.list");
  EXPECT_EQ(s.base_url, "https://console.jumpcloud.com");
  EXPECT_FALSE(s.requires_connection_base_url);
  EXPECT_EQ(s.header_name, "x-api-key");
  EXPECT_EQ(s.header_prefix, "");
  EXPECT_EQ(name_values(s.static_headers),
            (std::vector<std::pair<std::string, std::string>>{{"Accept", "application/json"}}));
  EXPECT_TRUE(s.required_input_fields.empty());
  EXPECT_EQ(s.list_pointer, "$");
  EXPECT_EQ(s.title_path, "username");
  EXPECT_EQ(s.summary_path, "state");
  EXPECT_EQ(s.max_attempts, 1u);
  // The same root the manifest names as its official base URL.
  EXPECT_EQ(*s.base_url, text(manifest_of(built(), "jumpcloud").at("officialBaseUrl")));
}

TEST(LetterJListing, EntriesKindsAndUnknownIds) {
  const auto jira = provider_pool_listing_j("jira", {});
  ASSERT_TRUE(jira);
  ASSERT_EQ(jira->size(), 2u);
  ProviderOperationListing first{"jira",
                                 "site",
                                 "issue.search",
                                 "Search Jira issues",
                                 {"organization", "project", "role"},
                                 {"read:jira-work"},
                                 "api_key",
                                 "low",
                                 false,
                                 false};
  EXPECT_EQ((*jira)[0], first);
  EXPECT_EQ((*jira)[1].operation, "project.read");
  EXPECT_EQ((*jira)[1].label, "Read Jira projects");
  const auto jc = provider_pool_listing_j("jumpcloud", {});
  ASSERT_TRUE(jc);
  ASSERT_EQ(jc->size(), 1u);
  EXPECT_EQ((*jc)[0].resource, "identity_user");
  EXPECT_EQ((*jc)[0].permissions, Texts{"read"});
  for (const std::optional<std::string>& kind :
       {std::optional<std::string>("project"), std::optional<std::string>("")}) {
    const auto kinded = provider_pool_listing_j("jira", {kind, std::nullopt});
    ASSERT_TRUE(kinded);
    for (const auto& item : *kinded) EXPECT_EQ(item.resource, *kind);
  }
  for (const char* id : {"kickbox", "", "Jira", "jira "}) {
    EXPECT_FALSE(provider_pool_listing_j(id, {})) << id;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
