// QuickBooks: its record, app connection and handle with three equal manifests, and the four
// letter-q lookups.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/provider_pool/generated/q/letter_q.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;

// A string value comes back without its JSON quotes so it compares with plain text. Another kind
// comes back as its JSON text, so a field of the wrong kind shows up as a mismatch in the failure
// message.
std::string str(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::write(v);
}

// The contribution starts empty, so the three sizes count exactly what this one builder appends.
// They are asserted fatally because everything below indexes element 0.
TEST(LetterQ, QuickBooksFillsAllThreeLists) {
  catalog::ConnectorCatalogContribution c;
  register_provider_pool_quickbooks(c);
  ASSERT_EQ(c.definitions.size(), 1u);
  ASSERT_EQ(c.instances.size(), 1u);
  ASSERT_EQ(c.resources.size(), 1u);
  const catalog::ConnectorDefinition& d = c.definitions[0];
  EXPECT_EQ(d.id, "quickbooks");
  EXPECT_EQ(d.category, "Sales");
  EXPECT_EQ(d.status, "not-configured");
  EXPECT_EQ(d.auth_type, "oauth2");
  EXPECT_EQ(d.capabilities.at(0).id, "connection.quickbooks.report.read");
  EXPECT_EQ(d.capabilities.at(0).input_kind, "query");
  EXPECT_EQ(d.capabilities.at(0).output_kind, "report_results");
  EXPECT_TRUE(d.capabilities.at(0).route_candidate);
  EXPECT_EQ(c.instances[0].id, "app:quickbooks");
  // The app connection names the capability by its short action, while the definition's capability
  // id above has the form connection, provider id, short action, joined with dots.
  EXPECT_EQ(c.instances[0].capability_ids, std::vector<std::string>{"report.read"});
  EXPECT_EQ(c.resources[0].id, "provider-pool:quickbooks:report");
  EXPECT_EQ(c.resources[0].source_ref, "provider-pool://quickbooks/report");
  EXPECT_EQ(c.resources[0].display_name, "QuickBooks report");

  // The manifest is held once by each of the three records. Comparing serialized text also pins
  // the key order, not just the values.
  const std::string text = json::write(d.metadata_json);
  EXPECT_EQ(json::write(c.instances[0].metadata_json), text);
  EXPECT_EQ(json::write(c.resources[0].metadata_json), text);
  const boost::json::value& m = d.metadata_json;
  const std::string auth = json::write(m.at("auth"));
  EXPECT_TRUE(
      auth.starts_with(R"({"label":"QuickBooks OAuth","oauth":{"authorizationUrl":"https://)"));
  // The auth object is matched in fragments: a prefix, two middles and a suffix. The host names
  // fall in the gaps between them, so paths, scopes and key order are pinned here while the hosts
  // are not.
  EXPECT_NE(auth.find(R"(/connect/oauth2","pkce":"S256","refreshTokenUrl":")"), std::string::npos);
  EXPECT_NE(auth.find(R"(/oauth2/v1/tokens/bearer","scopeSeparator":" ","scopes":)"
                      R"(["com.intuit.quickbooks.accounting"],"tokenAuthMethod":)"
                      R"("client_secret_post","tokenRequestFormat":"form","tokenUrl":")"),
            std::string::npos)
      << auth;
  EXPECT_TRUE(auth.ends_with(R"(/oauth2/v1/tokens/bearer"},"secret":true,"type":"oauth2"})"));
  EXPECT_EQ(m.at("manifestVersion"), "1.0.0");
  // The address shown in the catalog must be the one the request row calls. Both are written as
  // data, so a change to one alone fails here.
  EXPECT_EQ(str(m.at("officialBaseUrl")),
            *provider_pool_request_spec_q("quickbooks", "report.read")->base_url);
  EXPECT_EQ(json::write(m.at("connectionConfig")),
            R"([{"description":"OAuth client ID for QuickBooks.","docSection":"oauth",)"
            R"("key":"clientId","optional":false,"order":1,"secret":false,)"
            R"("title":"QuickBooks client ID","type":"string"}])");
  // The client ID field above has order 1 and the credential has order 3; the number 2 is left out
  // on purpose of this check's data, so the fields are not numbered by position.
  EXPECT_EQ(m.at("credentialFields").at(0).at("order"), 3);
  EXPECT_EQ(m.at("authDelivery").at("defaultMode"), "byo_oauth");
  EXPECT_EQ(json::write(m.at("providerMaturity").at("readyActionIds")),
            R"(["quickbooks.report.read"])");
  EXPECT_TRUE(std::string(m.at("docsConnect").as_string())
                  .ends_with("/app/developer/qbo/docs/api/accounting/all-entities/query"));
  EXPECT_EQ(m.at("generatedFrom").as_array().size(), 7u);
}

TEST(LetterQ, LookupsMatchExactBytes) {
  EXPECT_TRUE(provider_pool_supports_q("quickbooks", "report.read"));
  EXPECT_EQ(provider_pool_action_id_q("quickbooks", "report.read"), "quickbooks.report.read");
  // Each QuickBooks miss differs from the good pair in one respect: case, a trailing space on
  // either part, another action, or a missing last letter. The last two are another letter's pair
  // and two empty strings.
  const std::pair<Sv, Sv> misses[] = {{"QuickBooks", "report.read"},
                                      {"quickbooks ", "report.read"},
                                      {"quickbooks", "account.read"},
                                      {"quickbooks", "report.read "},
                                      {"quickbook", "report.read"},
                                      {"render", "service.list"},
                                      {"", ""}};
  for (const auto& [provider, action] : misses) {
    EXPECT_FALSE(provider_pool_supports_q(provider, action)) << provider << "/" << action;
    // The three lookups have to agree on a miss, since a pair that is supported but has no id or
    // specification could not be run.
    EXPECT_FALSE(provider_pool_action_id_q(provider, action));
    EXPECT_FALSE(provider_pool_request_spec_q(provider, action));
  }
  const auto spec = provider_pool_request_spec_q("quickbooks", "report.read");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->action_ref, "quickbooks.report.read");
  EXPECT_EQ(spec->method, "GET");
  EXPECT_EQ(spec->path_template, "/v3/company/{companyId}/query");
  // The row's fields are copied into owned strings so that the two lists compare as whole vectors,
  // order included.
  EXPECT_EQ(std::vector<std::string>(spec->required_input_fields.begin(),
                                     spec->required_input_fields.end()),
            (std::vector<std::string>{"companyId", "query"}));
  ASSERT_EQ(spec->default_query.size(), 1u);
  EXPECT_EQ(spec->default_query[0].name, "query");
  // The placeholder names are the required inputs: companyId fills the path and query fills this
  // default query value.
  EXPECT_EQ(spec->default_query[0].value, "{query}");
  EXPECT_EQ(spec->list_pointer, "QueryResponse");
  EXPECT_EQ(spec->title_path, "Name");
  EXPECT_EQ(spec->summary_path, "Active");
  EXPECT_EQ(spec->url_path, "Id");
  EXPECT_EQ(spec->header_prefix, "Bearer ");
  // The row brings its own base URL, so the connection does not have to supply one.
  EXPECT_FALSE(spec->requires_connection_base_url);
  EXPECT_EQ(spec->max_pages, 1u);
  EXPECT_FALSE(spec->pagination_kind);
}

TEST(LetterQ, ListingTakesTheGivenKind) {
  const auto plain = provider_pool_listing_q("quickbooks", {});
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ(plain->at(0).resource, "report");
  EXPECT_EQ(plain->at(0).operation, "report.read");
  EXPECT_EQ(plain->at(0).label, "Read QuickBooks report");
  EXPECT_EQ(plain->at(0).permissions, std::vector<std::string>{"com.intuit.quickbooks.accounting"});
  EXPECT_EQ(plain->at(0).auth_kind, "oauth2");
  // A given resource kind replaces only the resource; the operation stays report.read.
  const auto invoice =
      provider_pool_listing_q("quickbooks", {std::string("invoice"), std::nullopt});
  EXPECT_EQ(invoice->at(0).resource, "invoice");
  EXPECT_EQ(invoice->at(0).operation, "report.read");
  // An empty kind still counts as given and replaces the default, so only an absent one leaves
  // "report" in place.
  EXPECT_EQ(provider_pool_listing_q("quickbooks", {std::string(), std::nullopt})->at(0).resource,
            "");
  // An unknown id gives no list at all, which a caller can tell apart from an empty list.
  EXPECT_FALSE(provider_pool_listing_q("QuickBooks", {}));
  EXPECT_FALSE(provider_pool_listing_q("render", {}));
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
