// 1Password: one catalog-only record with its sorted manifest, and the letter-o listing.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/provider_pool/generated/o/letter_o.h"
#include "domain/connectors/provider_pool/request_tables.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

// Follows one provider from registration to its manifest, and ends with the links that are stored
// in it.
TEST(LetterO, OnePasswordIsListedButNotRunnable) {
  catalog::ConnectorCatalogContribution c;
  // A definition is put in first to show that registration appends. The new one must land at index
  // 1 and leave this one untouched.
  c.definitions.emplace_back().id = "earlier";
  register_provider_pool_onepassword(c);
  ASSERT_EQ(c.definitions.size(), 2u);
  EXPECT_EQ(c.definitions[0].id, "earlier");
  // Registration adds a definition and nothing else: the contribution's own instances and
  // resources stay empty. The resources checked further down belong to the definition.
  EXPECT_TRUE(c.instances.empty());
  EXPECT_TRUE(c.resources.empty());
  const catalog::ConnectorDefinition& d = c.definitions[1];
  EXPECT_EQ(d.id, "onepassword");
  EXPECT_EQ(d.display_name, "1Password");
  EXPECT_EQ(d.category, "Security");
  EXPECT_EQ(d.status, "available");
  EXPECT_EQ(d.auth_type, "api_key");
  ASSERT_EQ(d.capabilities.size(), 1u);
  // The id is put together from a fixed word, the provider and the action: connection, onepassword
  // and vault.list, joined by dots.
  EXPECT_EQ(d.capabilities[0].id, "connection.onepassword.vault.list");
  EXPECT_EQ(d.capabilities[0].title, "List 1Password vaults");
  EXPECT_EQ(d.capabilities[0].input_kind, "resource");
  EXPECT_EQ(d.capabilities[0].output_kind, "vault_results");
  EXPECT_FALSE(d.capabilities[0].route_candidate);
  EXPECT_EQ(d.resources.at(0).kind, "vault");
  EXPECT_EQ(d.resources.at(0).title, "1Password vault");
  // The definition's status is available, yet the pool does not support the action: being in the
  // catalog does not make it runnable.
  EXPECT_FALSE(provider_pool_supports("onepassword", "vault.list"));

  const boost::json::value& m = d.metadata_json;
  const std::string text = json::write(m);
  // The start and the end of the text together show the sorting: aliases is the first key and
  // variants the last. The members inside auth are sorted too, with label before secret and type.
  EXPECT_TRUE(text.starts_with(R"({"aliases":["1password","vault","vault list"],"auth":{)"
                               R"("label":"1Password API credential","secret":true,)"
                               R"("type":"api_key"},"authDelivery":{)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"("variants":[{"displayName":"1Password Connect","id":"connect"},)"
                             R"({"displayName":"1Password Events API","id":"events_api"}]})"))
      << text;
  // The whole text is compared, so a changed key order or a number written as a string fails as
  // well.
  EXPECT_EQ(json::write(m.at("connectionConfig")),
            R"([{"defaultValue":"https://localhost","description":"Official or account-specific )"
            R"(1Password API base URL.","docSection":"advanced","key":"baseUrl","optional":false,)"
            R"("order":1,"secret":false,"title":"Base URL","type":"url"}])");
  EXPECT_EQ(json::write(m.at("credentialFields")),
            R"([{"description":"Least-privilege read-only credential for 1Password.",)"
            R"("docSection":"credential","key":"apiKey","optional":false,"order":2,)"
            R"("secret":true,"title":"1Password API credential","type":"password"}])");
  EXPECT_EQ(m.at("officialBaseUrl"), "https://localhost");
  EXPECT_EQ(m.at("brandColor"), "#0572EC");
  EXPECT_EQ(m.at("generatedFrom").as_array().size(), 6u);
  // The two maturity members have to fit together: a blocker is named, so the list of ready
  // actions is empty.
  EXPECT_EQ(json::write(m.at("providerMaturity").at("blockerCodes")),
            R"(["provider_custom_executor_unavailable"])");
  EXPECT_TRUE(m.at("providerMaturity").at("readyActionIds").as_array().empty());
  EXPECT_TRUE(std::string(m.at("docsConnect").as_string()).ends_with("/docs/connect/get-started/"));
  EXPECT_TRUE(
      std::string(m.at("setupGuideUrl").as_string()).ends_with("/docs/connect/api-reference/"));
}

// Calls the letter's own function, so the result does not depend on an install.
TEST(LetterO, ListingForTheExactIdOnly) {
  const auto plain = provider_pool_listing_o("onepassword", {});
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 1u);
  // The reference points into plain, which has to stay alive as long as e is used.
  const ProviderOperationListing& e = plain->at(0);
  EXPECT_EQ(e.connector_id, "onepassword");
  EXPECT_EQ(e.resource, "vault");
  EXPECT_EQ(e.operation, "vault.list");
  EXPECT_EQ(e.label, "List 1Password vaults");
  EXPECT_EQ(e.scope_kinds, (std::vector<std::string>{"organization", "project", "role"}));
  EXPECT_EQ(e.permissions, std::vector<std::string>{"read"});
  EXPECT_EQ(e.auth_kind, "api_key");
  EXPECT_EQ(e.risk, "low");
  EXPECT_FALSE(e.write_operation);
  EXPECT_FALSE(e.approval_required);
  // The braces fill the request by position, with the kind first. The requested item replaces
  // vault.
  EXPECT_EQ(
      provider_pool_listing_o("onepassword", {std::string("item"), std::nullopt})->at(0).resource,
      "item");
  // An empty kind is still a requested one and is kept as it is. Only a request without a kind
  // falls back to vault.
  EXPECT_EQ(provider_pool_listing_o("onepassword", {std::string(), std::nullopt})->at(0).resource,
            "");
  // 1password is an alias in the manifest but not an id, so it misses like the ids with a changed
  // case, an added space or a lost last letter.
  for (std::string_view other : {"1password", "", "onepassword ", "OnePassword", "onepasswor"}) {
    EXPECT_FALSE(provider_pool_listing_o(other, {})) << other;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
