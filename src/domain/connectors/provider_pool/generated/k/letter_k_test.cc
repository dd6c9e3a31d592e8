// Letter k: Kickbox, Klaviyo and Knock against their rows, Klaviyo's one runnable pair, and the
// listing of all three.
#include <gtest/gtest.h>

#include "domain/connectors/provider_pool/generated/generated_provider_test_support.h"
#include "domain/connectors/provider_pool/generated/k/letter_k.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using namespace test_support;

// Each call fills a fresh contribution, so no test sees records that another test has left behind.
catalog::ConnectorCatalogContribution built() {
  catalog::ConnectorCatalogContribution c;
  build_provider_pool_letter_k(c);
  return c;
}

TEST(LetterKCatalog, KickboxKlaviyoKnockInThisOrder) {
  const catalog::ConnectorCatalogContribution c = built();
  // The two account-only providers need just id, name, category and asset file, as the helper
  // supplies what they share. Klaviyo is written out because it differs in readiness, version,
  // color, tier and pack, and has no configuration keys.
  expect_catalog(c, {account_only("kickbox", "Kickbox", "Email Verification", "kickbox.svg"),
                     {.id = "klaviyo",
                      .name = "Klaviyo",
                      .category = "Marketing",
                      .ready = true,
                      .actions = {"campaign.list"},
                      .titles = {"Read Klaviyo campaign"},
                      .input_kinds = {"resource"},
                      .output_kinds = {"campaign_results"},
                      .kind = "campaign",
                      .kind_title = "Klaviyo campaign",
                      .version = "1.0.0",
                      .aliases = {"klaviyo", "campaign", "list"},
                      .color = "#4F6BFF",
                      .asset = "/connection-brands/apps/klaviyo.png",
                      .tier = "high_value_action_ready_v1",
                      .pack = "nuvra_use_case_apps_v1",
                      .config_keys = {},
                      .credential_keys = {"apiKey"}},
                     account_only("knock", "Knock", "Notifications", "knock.svg")});
  expect_separate_copies(c);
}

TEST(LetterKCatalog, TheTemplatesTextsAndKlaviyosOwn) {
  const catalog::ConnectorCatalogContribution c = built();
  // The first element names its pair type so that the list's element type can be deduced; the
  // second, a bare brace list, could not supply it and is converted to that type.
  for (const auto& [id, name] :
       {std::pair<std::string, std::string>{"kickbox", "Kickbox"}, {"knock", "Knock"}}) {
    SCOPED_TRACE(id);
    expect_account_only_texts(manifest_of(c, id), name);
  }
  // The contribution is held in a named local, so a reference into it stays valid for all the
  // checks below.
  const bj::value& k = manifest_of(c, "klaviyo");
  EXPECT_EQ(k.at("docsConnect"), k.at("setupGuideUrl"));
  EXPECT_TRUE(text(k.at("docsConnect")).ends_with("/en/reference/api_overview"));
  EXPECT_NE(k.at("officialBaseUrl"), k.at("brand").at("websiteUrl"));
  // Comparing the serialized text also catches members that should not be there. It pins
  // "optional" as false although the row does not set it, and shows that no default value is
  // written for this field.
  EXPECT_EQ(json::write(k.at("credentialFields")),
            R"([{"description":"Least-privilege read credential for Klaviyo.",)"
            R"("docSection":"credential","key":"apiKey","optional":false,"order":2,)"
            R"("secret":true,"title":"Klaviyo API credential","type":"password"}])");
}

// The shared helpers take the letter's lookups as pointers. The members are filled by position:
// support check, action id, request specification.
const LetterLookups kLookups{&provider_pool_supports_k, &provider_pool_action_id_k,
                             &provider_pool_request_spec_k};

TEST(LetterKTables, OnlyKlaviyosCampaignsRun) {
  // The five strings are provider id, short action, full action id, HTTP method and path.
  expect_runnable(kLookups,
                  {{"klaviyo", "campaign.list", "klaviyo.campaign.list", "GET", "/api/campaigns"}});
  // The first two pairs are listed but have no request row. The others differ from the runnable
  // pair in one respect each: another action, a capital letter, a blank after the action or the
  // id, a missing last character, and finally a provider of another letter.
  expect_unknown(kLookups, {{"kickbox", "account.read"},
                            {"knock", "account.read"},
                            {"klaviyo", "account.read"},
                            {"Klaviyo", "campaign.list"},
                            {"klaviyo", "campaign.list "},
                            {"klaviyo ", "campaign.list"},
                            {"klaviyo", "campaign.lis"},
                            {"jira", "issue.search"}});
  // Dereferencing an empty optional is undefined, so this line depends on the pair being present,
  // which the check above has just covered.
  const ProviderRequestSpec s = *provider_pool_request_spec_k("klaviyo", "campaign.list");
  // The base URL is written once in the request row and once in the provider row, and this
  // comparison ties them together. The temporary contribution lives until the end of the full
  // expression, long enough for the comparison.
  EXPECT_EQ(s.base_url, text(manifest_of(built(), "klaviyo").at("officialBaseUrl")));
  EXPECT_FALSE(s.requires_connection_base_url);
  EXPECT_EQ(s.header_name, "Authorization");
  EXPECT_EQ(s.header_prefix, "Klaviyo-API-Key ");
  // "Klaviyo-API-Key" has fifteen characters and the trailing blank makes sixteen. Losing the
  // blank would join the prefix to the key.
  EXPECT_EQ(s.header_prefix.size(), 16u);
  EXPECT_EQ(name_values(s.static_headers),
            (std::vector<std::pair<std::string, std::string>>{{"Accept", "application/json"}}));
  EXPECT_TRUE(s.required_input_fields.empty());
  EXPECT_TRUE(s.default_query.empty());
  EXPECT_EQ(s.list_pointer, "data");
  EXPECT_EQ(s.title_path, "attributes.name");
  EXPECT_EQ(s.summary_path, "attributes.status");
  EXPECT_EQ(s.url_path, "links.self");
  // The letter's row sets neither the attempts nor the executor, so these two checks pin values
  // that come from the shared request code.
  EXPECT_EQ(s.max_attempts, 2u);
  EXPECT_EQ(s.executor, "generic_http");
}

TEST(LetterKListing, OneEntryEachListedOrNot) {
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> expected = {
      {"knock", "communication_account", "account.read", "Read Knock account status"},
      {"kickbox", "communication_account", "account.read", "Read Kickbox account status"},
      {"klaviyo", "campaign", "campaign.list", "Read Klaviyo campaign"}};
  for (const auto& [id, kind, action, label] : expected) {
    SCOPED_TRACE(id);
    const auto listed = provider_pool_listing_k(id, {});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    // The entry supplies only the first four values, the "read" scope and the credential type. The
    // organization, project and role list, the "low" level and the two flags come from shared
    // code. The size check before this must be an ASSERT, because indexing an empty vector is
    // undefined.
    EXPECT_EQ((*listed)[0], (ProviderOperationListing{id,
                                                      kind,
                                                      action,
                                                      label,
                                                      {"organization", "project", "role"},
                                                      {"read"},
                                                      "api_key",
                                                      "low",
                                                      false,
                                                      false}));
    // A resource kind in the request replaces the default of the entry, so "team" appears instead
    // of "campaign" or "communication_account".
    const auto kinded = provider_pool_listing_k(id, {std::string("team"), std::nullopt});
    EXPECT_EQ((*kinded)[0].resource, "team");
  }
  EXPECT_FALSE(provider_pool_listing_k("jira", {}));
  EXPECT_FALSE(provider_pool_listing_k("Knock", {}));
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
