// Letter u: UniOne's and Unipile's records and manifests against their rows (records only, no
// connection or handle), and the listing entries of two providers that cannot run.
#include <gtest/gtest.h>

#include "domain/connectors/provider_pool/generated/generated_provider_test_support.h"
#include "domain/connectors/provider_pool/generated/u/letter_u.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using namespace test_support;

// Starts from an empty contribution on each call, so whatever a test finds in the result was put
// there by letter u's builders.
catalog::ConnectorCatalogContribution built() {
  catalog::ConnectorCatalogContribution c;
  build_provider_pool_letter_u(c);
  return c;
}

TEST(LetterUCatalog, TwoCatalogOnlyRecordsInOrder) {
  const catalog::ConnectorCatalogContribution c = built();
  // Only Unipile has its alias list replaced; UniOne's expected aliases are those account_only
  // forms itself.
  ExpectedProvider unipile = account_only("unipile", "Unipile", "Communication", "unipile.png");
  // The pack's alias list keeps its repeated word: three entries, not two.
  unipile.aliases = {"unipile", "communication", "communication"};
  expect_catalog(c, {account_only("unione", "UniOne", "Email", "unione.svg"), unipile});
  // Instances and resources are what a runnable provider would add, so both must stay empty when
  // neither row is marked action-ready.
  EXPECT_TRUE(c.instances.empty());
  EXPECT_TRUE(c.resources.empty());
  // The first element names std::pair so that the list's type can be deduced from it; the second,
  // a bare braced pair, then converts to that type.
  for (const auto& [id, name] : {std::pair{"unione", "UniOne"}, {"unipile", "Unipile"}}) {
    SCOPED_TRACE(id);
    const bj::value& m = manifest_of(c, id);
    expect_account_only_texts(m, name);
    EXPECT_EQ(m.at("manifestVersion"), "0.1.0");
    // The key must be absent, not merely null or empty, because the row gives the secret no
    // default.
    EXPECT_FALSE(m.at("credentialFields").at(0).as_object().contains("defaultValue"));
    // Here the key has to be present and hold null, unlike defaultValue above, which must be
    // missing.
    EXPECT_TRUE(m.at("authDelivery").at("managedOAuth").at("brokerAdapterId").is_null());
    // The text {"label": is nine characters long, so this checks that label is the first key
    // written in auth; key order matters, not only content.
    EXPECT_EQ(json::write(m.at("auth")).substr(0, 9), R"({"label":)");
  }
  // Catches a row copied from its neighbour with the fingerprint left unchanged.
  EXPECT_NE(manifest_of(c, "unione").at("providerMaturity").at("manifestFingerprint"),
            manifest_of(c, "unipile").at("providerMaturity").at("manifestFingerprint"));
  // Building twice gives equal records: nothing carries over from one build to the next.
  EXPECT_EQ(built().definitions, c.definitions);
}

// Calls the builders in the reverse of the letter's order, so the result shows that position
// follows the calls and not a sort by id.
TEST(LetterUCatalog, EachBuilderAppendsOneRecordAfterWhatIsThere) {
  catalog::ConnectorCatalogContribution c;
  c.definitions.push_back(catalog::ConnectorDefinition{});
  c.definitions.back().id = "typefully";
  build_provider_pool_unipile(c);
  build_provider_pool_unione(c);
  // One record was there and two are added, 1 + 1 + 1 = 3. ASSERT stops the test on a mismatch,
  // before the indexing below could run past the end.
  ASSERT_EQ(c.definitions.size(), 3u);
  EXPECT_EQ(c.definitions[0].id, "typefully");
  EXPECT_EQ(c.definitions[1].id, "unipile");
  EXPECT_EQ(c.definitions[2].id, "unione");
}

TEST(LetterUListing, OneEntryEachThoughNothingRuns) {
  for (const auto& [id, label] : {std::pair{"unione", "Read UniOne account status"},
                                  {"unipile", "Read Unipile account status"}}) {
    SCOPED_TRACE(id);
    const auto listed = provider_pool_listing_u(id, {});
    // Must stop the test on an empty optional, since the next lines dereference it.
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    // The first three values, the label, {"read"} and "api_key" come from the letter's row. The
    // three scope words, "low" and the two false flags are not in that row, so they are filled in
    // on the way through generated_listing.
    const ProviderOperationListing expected{id,
                                            "communication_account",
                                            "account.read",
                                            label,
                                            {"organization", "project", "role"},
                                            {"read"},
                                            "api_key",
                                            "low",
                                            false,
                                            false};
    EXPECT_EQ((*listed)[0], expected);
    // "mailbox" is not a kind that either provider declares, yet it replaces
    // communication_account: the requested kind is taken over without a check against the row.
    const auto kinded = provider_pool_listing_u(id, {std::string("mailbox"), std::nullopt});
    EXPECT_EQ((*kinded)[0].resource, "mailbox");
  }
  // Near misses that must find nothing: other letter case, a trailing space, an id of another
  // letter, an empty id, and an id one character short.
  for (const char* id : {"UniOne", "unione ", "vercel", "", "unipil"}) {
    EXPECT_FALSE(provider_pool_listing_u(id, {})) << id;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
