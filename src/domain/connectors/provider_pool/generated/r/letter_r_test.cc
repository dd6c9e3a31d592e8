// Letter r: Render with its app connection and handle, three catalog-only records after it, the
// pool's own Render row answering for letter r, and the listing at r's place.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/provider_pool/generated/r/letter_r.h"
#include "domain/connectors/provider_pool/request_tables.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// Gives bare text for a string and JSON text for any other kind, so a null or a number fails the
// comparison visibly.
std::string str(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::write(v);
}

// Covers the order of the four records and the split between the runnable provider and the rest.
// The size checks are fatal because the code below indexes by position.
TEST(LetterR, RenderFirstThenTheCatalogOnlyThree) {
  catalog::ConnectorCatalogContribution c;
  register_provider_pool_r(c);
  ASSERT_EQ(c.definitions.size(), 4u);
  EXPECT_EQ(c.definitions[0].id, "render");
  EXPECT_EQ(c.definitions[1].id, "roam_hq");
  EXPECT_EQ(c.definitions[2].id, "rocket_chat");
  EXPECT_EQ(c.definitions[3].id, "rocketreach");
  // Four definitions but one connection and one handle: only Render is action ready.
  ASSERT_EQ(c.instances.size(), 1u);
  ASSERT_EQ(c.resources.size(), 1u);
  EXPECT_EQ(c.instances[0].id, "app:render");
  EXPECT_EQ(c.resources[0].id, "provider-pool:render:service");
  EXPECT_EQ(c.resources[0].display_name, "Render service");

  const catalog::ConnectorDefinition& render = c.definitions[0];
  EXPECT_EQ(render.category, "Developer");
  EXPECT_EQ(render.status, "not-configured");
  EXPECT_EQ(render.capabilities.at(0).title, "Read Render service");
  EXPECT_EQ(render.capabilities.at(0).input_kind, "resource");
  EXPECT_EQ(render.capabilities.at(0).output_kind, "service_results");
  const boost::json::value& m = render.metadata_json;
  // Definition and app connection hold the same manifest, compared as text so that key order
  // counts too.
  EXPECT_EQ(json::write(m), json::write(c.instances[0].metadata_json));
  EXPECT_EQ(m.at("manifestVersion"), "1.0.0");
  // A provider without connection fields still has the key, with an empty array rather than a
  // null.
  EXPECT_TRUE(m.at("connectionConfig").as_array().empty());
  // The row does not set the optional flag, yet the manifest writes it as false. A default value,
  // which is not set either, is left out altogether.
  EXPECT_EQ(json::write(m.at("credentialFields")),
            R"([{"description":"Least-privilege read credential for Render.",)"
            R"("docSection":"credential","key":"apiKey","optional":false,"order":2,)"
            R"("secret":true,"title":"Render API credential","type":"password"}])");
  EXPECT_EQ(m.at("docsConnect"), m.at("setupGuideUrl"));
  // Render's request row lives in the pool's c/r table, apart from the manifest. Its base URL must
  // equal the one published here.
  const auto row = provider_pool_request_spec_cr("render", "service.list");
  ASSERT_TRUE(row);
  EXPECT_EQ(str(m.at("officialBaseUrl")), *row->base_url);

  // Starts at 1 to pass over Render at index 0; the three that follow share one pattern.
  for (std::size_t i = 1; i < 4; ++i) {
    const catalog::ConnectorDefinition& d = c.definitions[i];
    SCOPED_TRACE(d.id);
    EXPECT_EQ(d.status, "available");
    EXPECT_EQ(d.capabilities.at(0).capability_id, "account.read");
    // A catalog-only action is described but not offered as a route candidate.
    EXPECT_FALSE(d.capabilities.at(0).route_candidate);
    EXPECT_EQ(d.resources.at(0).kind, "communication_account");
    const boost::json::value& cm = d.metadata_json;
    const boost::json::value& url = cm.at("docsConnect");
    EXPECT_EQ(cm.at("setupGuideUrl"), url);
    EXPECT_EQ(cm.at("officialBaseUrl"), url);
    EXPECT_EQ(cm.at("brand").at("websiteUrl"), url);
    // The last of four comparisons with the docs address, so one address appears five times in
    // each of these manifests.
    EXPECT_EQ(cm.at("connectionConfig").at(0).at("defaultValue"), url);
    EXPECT_EQ(cm.at("packMetadata").at("tier"), "commercial_communication_catalog_v1");
    // Label and description are rebuilt from the display name, for example "Roam HQ connection
    // credential", which catches a text copied from another provider.
    EXPECT_EQ(str(cm.at("auth").at("label")), d.display_name + " connection credential");
    EXPECT_EQ(str(cm.at("credentialFields").at(0).at("description")),
              "Least-privilege credential for a future " + d.display_name + " read-only executor.");
    // Asks the whole pool, not just letter r, so no other table may claim the pair either.
    EXPECT_FALSE(provider_pool_supports(d.id, "account.read"));
  }
  EXPECT_EQ(c.definitions[3].category, "Sales");
  // The repeated alias is expected: the list is published as written, without removing duplicates.
  EXPECT_EQ(json::write(c.definitions[1].metadata_json.at("aliases")),
            R"(["roam hq","communication","communication"])");
  EXPECT_EQ(json::write(c.definitions[2].metadata_json.at("aliases")),
            R"(["rocket.chat","communication","communication"])");
  EXPECT_EQ(c.definitions[2].metadata_json.at("brand").at("localAsset"),
            "/connection-brands/apps/rocket_chat.svg");
}

TEST(LetterR, SupportsAnswersForRenderAlone) {
  EXPECT_TRUE(provider_pool_supports_r("render", "service.list"));
  // The first two misses shorten and extend the action, so a prefix match in either direction
  // would be caught. The pair for roam_hq passes the first-letter check and must be refused by the
  // table, while coda is stopped by its letter.
  const std::pair<Sv, Sv> misses[] = {{"render", "service.lis"},
                                      {"render", "service.list.all"},
                                      {"Render", "service.list"},
                                      {"render ", "service.list"},
                                      {"roam_hq", "account.read"},
                                      {"coda", "doc.list"},
                                      {"", ""}};
  for (const auto& [provider, action] : misses) {
    EXPECT_FALSE(provider_pool_supports_r(provider, action)) << provider << "/" << action;
  }
}

// Covers the default listing, a given resource kind, and the catalog-only providers, which are
// listed although they cannot run.
TEST(LetterR, ListingAtItsPlace) {
  const auto render = provider_pool_listing_r("render", {});
  ASSERT_TRUE(render);
  ASSERT_EQ(render->size(), 1u);
  EXPECT_EQ(render->at(0).resource, "service");
  EXPECT_EQ(render->at(0).operation, "service.list");
  EXPECT_EQ(render->at(0).label, "Read Render service");
  EXPECT_EQ(render->at(0).permissions, std::vector<std::string>{"read"});
  // The given kind replaces the default "service" and is not checked against the provider's known
  // kinds.
  EXPECT_EQ(provider_pool_listing_r("render", {std::string("team"), std::nullopt})->at(0).resource,
            "team");
  EXPECT_EQ(provider_pool_listing_r("rocket_chat", {})->at(0).resource, "communication_account");
  EXPECT_EQ(provider_pool_listing_r("rocketreach", {})->at(0).label,
            "Read RocketReach account status");
  // Neither a change of case nor another letter's id yields a list.
  EXPECT_FALSE(provider_pool_listing_r("Render", {}));
  EXPECT_FALSE(provider_pool_listing_r("slack", {}));
  // Once installed, the joined listing asks letter r too.
  install_provider_pool_letter_listing('r', &provider_pool_listing_r);
  // The install before this call changes state shared by the whole process and is not undone, so
  // later tests in the same run see letter r's listing as well.
  const auto joined = provider_pool_listing("roam_hq", {});
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->at(0).label, "Read Roam HQ account status");
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
