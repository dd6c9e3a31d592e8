// Letter x: Xero's record, connection, handle and three equal manifests with the OAuth block
// inside "auth", its invoice list's request specification, and its listing entry.
#include <gtest/gtest.h>

#include "domain/connectors/provider_pool/generated/generated_provider_test_support.h"
#include "domain/connectors/provider_pool/generated/x/letter_x.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using namespace test_support;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every call fills a fresh contribution, so the tests share no state and none depends on another
// having run.
catalog::ConnectorCatalogContribution built() {
  catalog::ConnectorCatalogContribution c;
  build_provider_pool_xero(c);
  return c;
}

// The expected row repeats the constants of letter_x_providers.cc by hand instead of reading them,
// so a change to a constant there fails here until both agree.
TEST(LetterXCatalog, XerosRecordConnectionAndHandle) {
  const catalog::ConnectorCatalogContribution c = built();
  expect_catalog(c, {{.id = "xero",
                      .name = "Xero",
                      .category = "Sales",
                      .ready = true,
                      .auth = "oauth2",
                      .actions = {"invoice.list"},
                      .titles = {"Read Xero invoice"},
                      .input_kinds = {"resource"},
                      .output_kinds = {"invoice_results"},
                      .kind = "invoice",
                      .kind_title = "Xero invoice",
                      .version = "1.0.0",
                      .aliases = {"xero", "invoice", "list"},
                      .color = "#4F6BFF",
                      .asset = "/connection-brands/apps/xero.svg",
                      .tier = "high_value_action_ready_v1",
                      .pack = "nuvra_use_case_apps_v1",
                      .config_keys = {"clientId"},
                      .credential_keys = {"clientSecret"}}});
  expect_separate_copies(c);
  // Both ids are derived, not written in the row: "app:" plus the provider id, and
  // "provider-pool:" plus provider id and resource kind. at(0) throws on an empty list, so a
  // missing connection or handle fails the test instead of reading out of bounds.
  EXPECT_EQ(c.instances.at(0).id, "app:xero");
  EXPECT_EQ(c.resources.at(0).id, "provider-pool:xero:invoice");
}

// Checks that the OAuth members are nested in "auth" and that the two form fields keep their
// attributes on the way into the manifest.
TEST(LetterXCatalog, TheOAuthBlockAndFields) {
  const catalog::ConnectorCatalogContribution c = built();
  const bj::value& m = manifest_of(c, "xero");
  EXPECT_FALSE(m.as_object().contains("oauth"));
  const bj::value& oauth = m.at("auth").at("oauth");
  // Thirty characters are exactly the expected prefix: 9 for the opening brace, label key and
  // colon, 12 for the quoted label, 1 for the comma and 8 for the oauth key with its colon.
  EXPECT_EQ(json::write(m.at("auth")).substr(0, 30), R"({"label":"Xero OAuth","oauth":)");
  const std::string written = json::write(oauth);
  std::size_t at = 0;
  // Each search starts where the last key was found, so the loop passes only if the keys appear in
  // this order. It is byte order: scopeSeparator precedes scopes because a capital S sorts before
  // a small s.
  for (const char* key : {"authorizationUrl", "pkce", "refreshTokenUrl", "scopeSeparator", "scopes",
                          "tokenAuthMethod", "tokenRequestFormat", "tokenUrl"}) {
    const std::size_t found = written.find("\"" + std::string(key) + "\":", at);
    // Stops at the first missing key; going on with npos as the start would make every later key
    // look missing as well.
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  // The loop would not notice an extra key, so the count closes that gap.
  EXPECT_EQ(oauth.as_object().size(), 8u);
  EXPECT_TRUE(text(oauth.at("authorizationUrl")).ends_with("/identity/connect/authorize"));
  EXPECT_TRUE(text(oauth.at("tokenUrl")).ends_with("/connect/token"));
  EXPECT_EQ(oauth.at("refreshTokenUrl"), oauth.at("tokenUrl"));
  EXPECT_EQ(texts(oauth.at("scopes")), (Texts{"offline_access", "accounting.transactions.read"}));
  EXPECT_EQ(oauth.at("scopeSeparator"), " ");
  EXPECT_EQ(oauth.at("tokenAuthMethod"), "client_secret_post");
  EXPECT_EQ(oauth.at("tokenRequestFormat"), "form");
  EXPECT_EQ(oauth.at("pkce"), "S256");
  EXPECT_EQ(m.at("docsConnect"), m.at("setupGuideUrl"));
  EXPECT_TRUE(text(m.at("docsConnect")).ends_with("/documentation/api/accounting/overview"));
  const bj::value& id = m.at("connectionConfig").at(0);
  const bj::value& secret = m.at("credentialFields").at(0);
  EXPECT_EQ(id.at("order"), 1);
  EXPECT_EQ(secret.at("order"), 3);
  EXPECT_EQ(id.at("docSection"), "oauth");
  EXPECT_EQ(secret.at("docSection"), "oauth");
  // A field without a default leaves the key out altogether; it is not written as null or as an
  // empty string.
  EXPECT_FALSE(id.as_object().contains("defaultValue"));
  EXPECT_EQ(id.at("type"), "string");
  EXPECT_EQ(id.at("description"), "OAuth client ID for Xero.");
  EXPECT_EQ(secret.at("title"), "Xero client secret");
  // No client id or secret of the application's own anywhere in the record.
  const std::string all = json::write(m);
  // The pattern is a key followed by a string value. The field's own name, "clientSecret" as a
  // value, is followed by a comma or a brace and so does not match.
  EXPECT_EQ(all.find("\"clientSecret\":\""), std::string::npos);
}

const LetterLookups kLookups{&provider_pool_supports_x, &provider_pool_action_id_x,
                             &provider_pool_request_spec_x};

TEST(LetterXTables, TheInvoiceListAndNothingElse) {
  expect_runnable(kLookups,
                  {{"xero", "invoice.list", "xero.invoice.list", "GET", "/api.xro/2.0/Invoices"}});
  // Near misses for the exact match: wrong case, a trailing space, a bare prefix, an action Xero
  // lacks, a pair of another letter, and empty strings.
  expect_unknown(kLookups, {{"Xero", "invoice.list"},
                            {"xero", "invoice.list "},
                            {"xero", "invoice"},
                            {"xero", "invoice.read"},
                            {"zoom", "meeting.list"},
                            {"", ""}});
  const ProviderRequestSpec s = *provider_pool_request_spec_x("xero", "invoice.list");
  // The temporary catalog lives until the whole comparison is done, so text read out of its
  // manifest can still be used here.
  EXPECT_EQ(s.base_url, text(manifest_of(built(), "xero").at("officialBaseUrl")));
  EXPECT_FALSE(s.requires_connection_base_url);
  EXPECT_EQ(s.header_prefix, "Bearer ");
  EXPECT_TRUE(s.default_query.empty());
  EXPECT_EQ(name_values(s.static_headers), (Pairs{{"Accept", "application/json"}}));
  EXPECT_EQ(s.list_pointer, "Invoices");
  EXPECT_EQ(s.title_path, "InvoiceNumber");
  EXPECT_EQ(s.summary_path, "Status");
  EXPECT_EQ(s.url_path, "InvoiceID");
}

TEST(LetterXListing, BothOAuthScopes) {
  const auto listed = provider_pool_listing_x("xero", {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The entry row supplies the ids, title, scopes and auth type. The three kinds after the title,
  // the "low" and the two flags are not in the row; the shared listing code adds them.
  const ProviderOperationListing expected{"xero",
                                          "invoice",
                                          "invoice.list",
                                          "Read Xero invoice",
                                          {"organization", "project", "role"},
                                          {"offline_access", "accounting.transactions.read"},
                                          "oauth2",
                                          "low",
                                          false,
                                          false};
  EXPECT_EQ((*listed)[0], expected);
  // The requested kind "bill" replaces the row's "invoice" without being checked against the kinds
  // Xero declares.
  EXPECT_EQ((*provider_pool_listing_x("xero", {std::string("bill"), std::nullopt}))[0].resource,
            "bill");
  // An id the letter does not know gives no value at all, which a caller can tell from an empty
  // list.
  for (const char* id : {"Xero", "xero ", "youtube", ""}) {
    EXPECT_FALSE(provider_pool_listing_x(id, {})) << id;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
