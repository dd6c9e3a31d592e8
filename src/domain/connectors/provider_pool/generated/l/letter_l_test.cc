// Letter l: its five providers in register order against their rows, LinkedIn's OAuth block,
// the four runnable pairs with Linear's GraphQL bodies, and the listing.
#include <gtest/gtest.h>

#include "domain/connectors/provider_pool/generated/generated_provider_test_support.h"
#include "domain/connectors/provider_pool/generated/l/letter_l.h"
#include "domain/connectors/provider_pool/request_building.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using namespace test_support;

// Checks what letter l puts into the provider pool from three sides: the catalog that registration
// fills, the lookups for runnable actions, and the operation listing. built() makes a fresh
// contribution for each caller, so no test sees another's changes, and rows() holds the expected
// values for both the catalog and the listing tests. The table tests go back to the manifests for
// ready actions and base URLs, which ties the lookups to the catalog. The letter's functions are
// called directly, without installing them first.
catalog::ConnectorCatalogContribution built() {
  catalog::ConnectorCatalogContribution c;
  register_provider_pool_l(c);
  return c;
}

// Rows stand in the order the letter registers its providers, so a new provider goes in at its
// registered place. Fields left out keep the defaults of ExpectedProvider: landbot and
// laravel_cloud set no ready flag, and they are the two providers whose pairs the table test
// expects to be unknown. The list is static, so the returned reference stays valid.
const std::vector<ExpectedProvider>& rows() {
  static const std::vector<ExpectedProvider> r = {
      {.id = "landbot",
       .name = "Landbot",
       .category = "Communication",
       .actions = {"account.read"},
       .titles = {"Read Landbot account status"},
       .input_kinds = {"resource"},
       .output_kinds = {"account_status"},
       .kind = "communication_account",
       .kind_title = "Landbot account",
       .aliases = {"landbot", "communication", "communication"},
       .color = "#4F6BED",
       .asset = "/connection-brands/apps/landbot.png",
       .tier = "commercial_communication_catalog_v1",
       .pack = "nuvra_communication_apps_v1",
       .config_keys = {"baseUrl"},
       .credential_keys = {"apiKey"}},
      {.id = "laravel_cloud",
       .name = "Laravel Cloud",
       .category = "Developer",
       .actions = {"project.list"},
       .titles = {"List Laravel Cloud projects"},
       .input_kinds = {"resource"},
       .output_kinds = {"cloud_project_results"},
       .kind = "cloud_project",
       .kind_title = "Laravel Cloud cloud project",
       .aliases = {"laravel cloud", "cloud project", "project list"},
       .color = "#4F6BED",
       .asset = "/connection-brands/apps/laravel_cloud.svg",
       .tier = "commercial_data_readonly_v1",
       .pack = "nuvra_data_apps_v1",
       .config_keys = {"baseUrl"},
       .credential_keys = {"apiKey"}},
      {.id = "launch_darkly",
       .name = "LaunchDarkly",
       .category = "Developer",
       .ready = true,
       .actions = {"flag.list"},
       .titles = {"Read LaunchDarkly flag"},
       .input_kinds = {"query"},
       .output_kinds = {"flag_results"},
       .kind = "flag",
       .kind_title = "LaunchDarkly flag",
       .version = "1.0.0",
       .aliases = {"launchdarkly", "flag", "list"},
       .color = "#4F6BFF",
       .asset = "/connection-brands/apps/launch_darkly.svg",
       .tier = "high_value_action_ready_v1",
       .pack = "nuvra_use_case_apps_v1",
       .config_keys = {},
       .credential_keys = {"apiKey"}},
      {.id = "linear",
       .name = "Linear",
       .category = "Project Management",
       .ready = true,
       .actions = {"issue.search", "project.read"},
       .titles = {"Search Linear issues", "Read Linear projects"},
       .input_kinds = {"query", "project"},
       .output_kinds = {"issue_results", "project_summary"},
       .kind = "workspace",
       .kind_title = "Linear workspace",
       .aliases = {"issues", "projects", "tickets", "roadmap", "任务"},
       .color = "#5E6AD2",
       .asset = "/connection-brands/apps/linear.svg",
       .tier = "commercial_readonly_seed",
       .pack = "nuvra_core_business_apps_v1",
       .config_keys = {},
       .credential_keys = {"apiKey"}},
      {.id = "linkedin",
       .name = "LinkedIn",
       .category = "Social",
       .ready = true,
       .auth = "oauth2",
       .actions = {"profile.read"},
       .titles = {"Read LinkedIn profile"},
       .input_kinds = {"profile"},
       .output_kinds = {"profile_summary"},
       .kind = "member_profile",
       .kind_title = "LinkedIn member profile",
       .aliases = {"professional network", "profile", "company pages", "领英"},
       .color = "#0A66C2",
       .asset = "/connection-brands/apps/linkedin.svg",
       .tier = "commercial_readonly_expansion_v1",
       .pack = "nuvra_common_apps_v2",
       .config_keys = {"clientId"},
       .credential_keys = {"clientSecret"}},
  };
  return r;
}

TEST(LetterLCatalog, TheFiveProvidersInRegisterOrder) {
  const catalog::ConnectorCatalogContribution c = built();
  expect_catalog(c, rows());
  expect_separate_copies(c);
}

TEST(LetterLCatalog, LinkedInBringsItsOwnOAuthClient) {
  const catalog::ConnectorCatalogContribution c = built();
  const bj::value& m = manifest_of(c, "linkedin");
  // The site root is read back from the manifest and spliced into the expected URLs, which ties
  // the sign-in endpoints to the brand's site without spelling out the host.
  const std::string web = text(m.at("brand").at("websiteUrl"));
  // Comparing the written JSON as one text also catches an added or missing key, such as a
  // refreshTokenUrl, which lookups of single keys would miss. The expected text therefore has to
  // keep the key order that json::write produces.
  EXPECT_EQ(json::write(m.at("auth")),
            R"({"label":"LinkedIn OAuth","oauth":{"authorizationUrl":")" + web +
                R"(/oauth/v2/authorization","pkce":"none","scopeSeparator":" ",)"
                R"("scopes":["openid","profile"],"tokenAuthMethod":"client_secret_post",)"
                R"("tokenRequestFormat":"form","tokenUrl":")" +
                web + R"(/oauth/v2/accessToken"},"secret":true,"type":"oauth2"})");
  EXPECT_EQ(json::write(m.at("connectionConfig")),
            R"([{"description":"Client ID from your LinkedIn Developer application.",)"
            R"("docSection":"oauth","key":"clientId","optional":false,"order":1,)"
            R"("secret":false,"title":"LinkedIn client ID","type":"string"}])");
  EXPECT_EQ(json::write(m.at("credentialFields")),
            R"([{"description":"Client secret used only inside the connection secret )"
            R"(boundary.","docSection":"oauth","key":"clientSecret","optional":false,)"
            R"("order":2,"secret":true,"title":"LinkedIn client secret","type":"password"}])");
  EXPECT_EQ(text(m.at("docsConnect")), web + "/developers/apps");
  EXPECT_TRUE(text(m.at("setupGuideUrl"))
                  .ends_with("/en-us/linkedin/shared/authentication/authorization-code-flow"));
  EXPECT_TRUE(m.at("officialBaseUrl").is_string());
  // The fourth alias is two Chinese characters of three UTF-8 bytes each, so 2 x 3 = 6 bytes show
  // that the text was neither re-encoded nor cut.
  EXPECT_EQ(std::string(text(m.at("aliases").at(3))).size(), 6u);
}

TEST(LetterLCatalog, TheOthersTextsOfTheirOwn) {
  const catalog::ConnectorCatalogContribution c = built();
  const bj::value& laravel = manifest_of(c, "laravel_cloud");
  // These checks form a chain from the setup guide to the docs page, the official base and the
  // brand's site, so the four URLs have to move together.
  EXPECT_EQ(laravel.at("docsConnect"), laravel.at("setupGuideUrl"));
  EXPECT_EQ(text(laravel.at("docsConnect")), text(laravel.at("officialBaseUrl")) + "/docs");
  EXPECT_EQ(laravel.at("officialBaseUrl"), laravel.at("brand").at("websiteUrl"));
  EXPECT_EQ(laravel.at("auth").at("label"), "Laravel Cloud API credential");
  EXPECT_EQ(laravel.at("connectionConfig").at(0).at("description"),
            "Official, regional, workspace, or cluster Laravel Cloud base URL.");
  EXPECT_EQ(laravel.at("credentialFields").at(0).at("description"),
            "Least-privilege read-only credential for Laravel Cloud.");
  const bj::value& landbot = manifest_of(c, "landbot");
  EXPECT_EQ(landbot.at("auth").at("label"), "Landbot connection credential");
  EXPECT_EQ(landbot.at("credentialFields").at(0).at("description"),
            "Least-privilege credential for a future Landbot read-only executor.");
  const bj::value& ld = manifest_of(c, "launch_darkly");
  EXPECT_TRUE(text(ld.at("docsConnect")).ends_with("/"));
  EXPECT_EQ(ld.at("auth").at("label"), ld.at("credentialFields").at(0).at("title"));
  // LaunchDarkly has no config keys, yet its single credential has order 2, while Linear's in the
  // same position has order 1. The number is set per provider and can't be worked out from the
  // count of fields before it.
  EXPECT_EQ(ld.at("credentialFields").at(0).at("order"), 2);
  const bj::value& linear = manifest_of(c, "linear");
  EXPECT_EQ(linear.at("auth").at("label"), "Linear API key");
  EXPECT_EQ(linear.at("credentialFields").at(0).at("title"), "Linear API token");
  EXPECT_EQ(linear.at("credentialFields").at(0).at("order"), 1);
  EXPECT_TRUE(text(linear.at("docsConnect")).ends_with("/docs/oauth/authentication"));
  EXPECT_TRUE(
      text(linear.at("setupGuideUrl")).ends_with("/docs/graphql/working-with-the-graphql-api"));
}

const LetterLookups kLookups{&provider_pool_supports_l, &provider_pool_action_id_l,
                             &provider_pool_request_spec_l};

TEST(LetterLTables, FourPairsRunTheOthersAreListedOnly) {
  expect_runnable(kLookups,
                  {{"launch_darkly", "flag.list", "launch_darkly.flag.list", "GET",
                    "/api/v2/flags/{projectKey}"},
                   {"linear", "issue.search", "linear.issue.search", "POST", "/graphql"},
                   {"linear", "project.read", "linear.project.read", "POST", "/graphql"},
                   {"linkedin", "profile.read", "linkedin.profile.read", "GET", "/v2/userinfo"}});
  // The misses cover different kinds of mismatch: catalog providers without a runnable action,
  // actions swapped between two providers, wrong case, a trailing space on either part, a cut-off
  // action, an id without its underscore, and providers of other letters. Together they demand an
  // exact match with no trimming or case folding.
  expect_unknown(kLookups, {{"landbot", "account.read"},
                            {"laravel_cloud", "project.list"},
                            {"linear", "profile.read"},
                            {"linkedin", "issue.search"},
                            {"Linear", "issue.search"},
                            {"linear ", "issue.search"},
                            {"linear", "issue.search "},
                            {"launch_darkly", "flag.lis"},
                            {"launchdarkly", "flag.list"},
                            {"jira", "issue.search"},
                            {"klaviyo", "campaign.list"}});
  const catalog::ConnectorCatalogContribution c = built();
  for (const char* id : {"launch_darkly", "linear", "linkedin"}) {
    SCOPED_TRACE(id);
    const bj::value& m = manifest_of(c, id);
    for (const bj::value& ready : m.at("providerMaturity").at("readyActionIds").as_array()) {
      const std::string dotted = text(ready);
      // Strips the provider id and the dot after it: linear is 6 characters, so
      // linear.issue.search is cut at 7 and gives issue.search. The lookup must then lead back to
      // the same dotted id.
      const std::string action = dotted.substr(std::string(id).size() + 1);
      EXPECT_EQ(provider_pool_action_id_l(id, action), dotted);
      // Each request goes to the root the manifest names.
      EXPECT_EQ(provider_pool_request_spec_l(id, action)->base_url, text(m.at("officialBaseUrl")));
    }
  }
}

TEST(LetterLTables, LinearsBodiesAreStoredExactlyAndFilledInsideTheirStrings) {
  const ProviderRequestSpec project = *provider_pool_request_spec_l("linear", "project.read");
  const ProviderRequestSpec issues = *provider_pool_request_spec_l("linear", "issue.search");
  EXPECT_EQ(*project.body_template,
            R"({"query":"query NuvraProjectRead($id: String!) { project(id: $id) { id name )"
            R"(description state url updatedAt } }","variables":{"id":"{resourceId}"}})");
  EXPECT_EQ(project.body_template->size(), 147u);
  // The issue query is compared after parsing below, and parsing drops the spacing between JSON
  // tokens. The byte count of 263 covers what that comparison can't see.
  EXPECT_EQ(issues.body_template->size(), 263u);
  const bj::value parsed = bj::parse(*issues.body_template);
  // The search term reaches GraphQL as the variable $query instead of being pasted into the query
  // text. It is matched without regard to case against title or description, and first: 10 caps
  // the result at ten issues.
  EXPECT_EQ(text(parsed.at("query")),
            "query NuvraIssueSearch($query: String!) { issues(filter: { or: [{ title: { "
            "containsIgnoreCase: $query } }, { description: { containsIgnoreCase: $query } }] "
            "}, first: 10) { nodes { id identifier title url updatedAt } } }");
  EXPECT_EQ(parsed.at("variables"), (bj::object{{"query", "{query}"}}));
  // A query with quotes and braces stays one string value.
  const bj::value filled = render_body_template(parsed, bj::object{{"query", R"(a" } ] {x)"}});
  EXPECT_EQ(filled.at("variables").at("query"), R"(a" } ] {x)");
  // The query text is full of braces that belong to GraphQL; rendering must not take them for
  // placeholders like {query}.
  EXPECT_EQ(filled.at("query"), parsed.at("query"));
  // The field names match the placeholders {resourceId} and {query} in the two bodies; renaming
  // one side alone would leave a placeholder without its input.
  EXPECT_EQ(project.required_input_fields[0], "resourceId");
  EXPECT_EQ(issues.required_input_fields[0], "query");
  // The pointers follow the shape of the queries: project returns one object under data.project,
  // while issues returns its list under data.issues.nodes.
  EXPECT_EQ(project.list_pointer, "data.project");
  EXPECT_EQ(issues.list_pointer, "data.issues.nodes");
  // Both paths name fields that the issue query selects, so dropping title or identifier from the
  // query would leave them pointing at nothing.
  EXPECT_EQ(issues.title_path, "title");
  EXPECT_EQ(issues.summary_path, "identifier");
  for (const ProviderRequestSpec* s : {&project, &issues}) {
    EXPECT_EQ(s->header_prefix, "Bearer ");
    EXPECT_TRUE(s->static_headers.empty());
    EXPECT_FALSE(s->requires_connection_base_url);
  }
}

TEST(LetterLTables, LaunchDarklyAndLinkedIn) {
  const ProviderRequestSpec ld = *provider_pool_request_spec_l("launch_darkly", "flag.list");
  EXPECT_EQ(ld.header_name, "Authorization");
  // LaunchDarkly takes the key itself as the Authorization value, so there is no scheme word in
  // front of it.
  EXPECT_EQ(ld.header_prefix, "");
  EXPECT_EQ(ld.required_input_fields[0], "projectKey");
  EXPECT_EQ(name_values(ld.static_headers),
            (std::vector<std::pair<std::string, std::string>>{{"Accept", "application/json"}}));
  EXPECT_EQ(ld.list_pointer, "items");
  EXPECT_EQ(ld.url_path, "_links.self.href");
  EXPECT_FALSE(ld.body_template);
  const ProviderRequestSpec li = *provider_pool_request_spec_l("linkedin", "profile.read");
  EXPECT_EQ(li.header_prefix, "Bearer ");
  EXPECT_TRUE(li.required_input_fields.empty());
  // The answer is one object and not a list; name and sub are claims of the OpenID Connect
  // userinfo response.
  EXPECT_FALSE(li.list_pointer);
  EXPECT_EQ(li.title_path, "name");
  EXPECT_EQ(li.summary_path, "sub");
  EXPECT_FALSE(li.url_path);
}

TEST(LetterLListing, AllFiveListedInTableOrder) {
  struct Row {
    std::string id;
    std::vector<std::string> actions;
    std::string kind;
    Texts scopes;
    std::string auth;
  };
  // Each provider is looked up by its id, and the two without a runnable pair are listed like the
  // others, so a listing does not mean that the action can run.
  for (const Row& r : std::vector<Row>{
           {"linear", {"issue.search", "project.read"}, "workspace", {"read"}, "api_key"},
           {"landbot", {"account.read"}, "communication_account", {"read"}, "api_key"},
           {"linkedin", {"profile.read"}, "member_profile", {"openid", "profile"}, "oauth2"},
           {"laravel_cloud", {"project.list"}, "cloud_project", {"read"}, "api_key"},
           {"launch_darkly", {"flag.list"}, "flag", {"read"}, "api_key"}}) {
    SCOPED_TRACE(r.id);
    const auto listed = provider_pool_listing_l(r.id, {});
    ASSERT_TRUE(listed);
    // ASSERT ends the test on a missing or short listing, which keeps the indexing below within
    // range.
    ASSERT_EQ(listed->size(), r.actions.size());
    for (std::size_t i = 0; i < r.actions.size(); ++i) {
      const ProviderOperationListing& e = (*listed)[i];
      EXPECT_EQ(e.operation, r.actions[i]);
      EXPECT_EQ(e.resource, r.kind);
      EXPECT_EQ(e.permissions, r.scopes);
      EXPECT_EQ(e.auth_kind, r.auth);
      EXPECT_EQ(e.scope_kinds, (Texts{"organization", "project", "role"}));
      EXPECT_EQ(e.risk, "low");
      EXPECT_FALSE(e.write_operation);
      EXPECT_FALSE(e.approval_required);
    }
  }
  // The label is the catalog title of the same action.
  const catalog::ConnectorCatalogContribution c = built();
  // Labels are compared by position, so the listing has to keep the action order of the rows. The
  // indexing relies on the ASSERT checks in the loop above, which end the test before this point
  // if a listing is missing or has the wrong size.
  for (const ExpectedProvider& e : rows()) {
    const auto listed = provider_pool_listing_l(e.id, {});
    for (std::size_t i = 0; i < e.actions.size(); ++i) {
      EXPECT_EQ((*listed)[i].label, e.titles[i]) << e.id;
    }
  }
  // The first option replaces the resource in both entries; without it linear reports workspace.
  const auto team = provider_pool_listing_l("linear", {std::string("team"), std::nullopt});
  EXPECT_EQ((*team)[0].resource, "team");
  EXPECT_EQ((*team)[1].resource, "team");
  // A present but empty text still counts as a replacement: the resource becomes empty and doesn't
  // fall back to workspace.
  const auto empty = provider_pool_listing_l("linear", {std::string(), std::nullopt});
  EXPECT_EQ((*empty)[0].resource, "");
  // Changes one returned listing and asks again: callers get their own copy, so the edit must not
  // show up in the next result.
  auto first = provider_pool_listing_l("linear", {});
  (*first)[0].label = "changed";
  EXPECT_EQ((*provider_pool_listing_l("linear", {}))[0].label, "Search Linear issues");
  // Ids are matched exactly, and a provider of another letter, such as mailchimp, gets no listing
  // here rather than an empty one.
  for (const char* id : {"Linear", "linear ", "jira", "", "mailchimp"}) {
    EXPECT_FALSE(provider_pool_listing_l(id, {})) << id;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
