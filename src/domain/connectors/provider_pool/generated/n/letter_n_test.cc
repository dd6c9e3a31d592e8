// Letter n: the three records against their definitions, the two runnable rows, the lookups'
// near misses and the listing.
#include <gtest/gtest.h>

#include "domain/connectors/provider_pool/action_executor.h"
#include "domain/connectors/provider_pool/generated/generated_catalog_test_support.h"
#include "domain/connectors/provider_pool/generated/n/letter_n.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

namespace bj = boost::json;
using testing::ExpectedProvider;
using testing::Texts;

using testing::Pairs;
using testing::pairs_of;
using testing::texts_of;

// Returns a fresh contribution on each call, filled in the order the header gives for the pool, so
// a test cannot see changes made by another.
catalog::ConnectorCatalogContribution built() {
  catalog::ConnectorCatalogContribution c;
  build_provider_neverbounce(c);
  build_provider_new_relic(c);
  build_provider_novu(c);
  return c;
}

// NeverBounce and Novu share these two names. New Relic's row spells out its own tier and pack
// instead.
const std::string kCom = "commercial_communication_catalog_v1";
const std::string kComPack = "nuvra_communication_apps_v1";

// The rows are filled by position, so a value in the wrong place can still compile when its
// neighbour has the same type. The bool in fourth place is false for NeverBounce, which has no
// request row, and true for the two providers that have one.
TEST(LetterNCatalog, EveryRecordMatchesItsDefinition) {
  const std::vector<ExpectedProvider> rows = {
      {"neverbounce",
       "NeverBounce",
       "Email Verification",
       false,
       "api_key",
       {"account.read"},
       {"Read NeverBounce account status"},
       {"resource"},
       {"account_status"},
       "communication_account",
       "NeverBounce account",
       "0.1.0",
       {"neverbounce", "email verification", "communication"},
       "#4F6BED",
       "neverbounce.png",
       kCom,
       kComPack,
       "NeverBounce connection credential",
       {"baseUrl"},
       {"apiKey"}},
      {"new_relic",
       "New Relic",
       "Developer",
       true,
       "api_key",
       {"issue.search"},
       {"Read New Relic issue"},
       {"query"},
       {"issue_results"},
       "issue",
       "New Relic issue",
       "1.0.0",
       {"new relic", "issue", "search"},
       "#4F6BFF",
       "new_relic.svg",
       "high_value_action_ready_v1",
       "nuvra_use_case_apps_v1",
       "New Relic API credential",
       {},
       {"apiKey"}},
      {"novu",
       "Novu",
       "Notifications",
       true,
       "api_key",
       {"subscriber.list"},
       {"List Novu subscribers"},
       {"resource"},
       {"notification_subscriber_results"},
       "notification_subscriber",
       "Novu notification subscriber",
       "0.1.0",
       {"novu", "notifications", "subscriber list"},
       "#4F6BED",
       "novu.svg",
       kCom,
       kComPack,
       "Novu connection credential",
       {"baseUrl"},
       {"apiKey"}},
  };
  // The letter's listing function goes in beside the catalog and the expected rows, so the helper
  // has both sources at hand.
  testing::expect_generated_catalog(built(), rows, &provider_pool_listing_n);
  // This takes a second, newly built contribution, not the one handed to the check above.
  testing::expect_separate_copies(built());
}

// Covers wording that differs from provider to provider, such as field descriptions and links,
// which the rows of the previous test do not hold.
TEST(LetterNCatalog, FieldsAsTheDefinitionsWriteThem) {
  const catalog::ConnectorCatalogContribution c = built();
  const bj::value& nb = testing::manifest_of(c, "neverbounce");
  // Comparing the serialized text pins the member order and the value types as well as the words.
  // The keys come out alphabetically, from defaultValue to type, and order is the number 1, not a
  // string.
  EXPECT_EQ(json::write(nb.at("connectionConfig")),
            R"([{"defaultValue":"https://neverbounce.com","description":"Official, regional, )"
            R"(workspace, or self-hosted NeverBounce API base URL.","docSection":"advanced",)"
            R"("key":"baseUrl","optional":false,"order":1,"secret":false,"title":"Base URL",)"
            R"("type":"url"}])");
  // The credential has order 2 because the base URL field above holds order 1. It is also the one
  // marked secret, with the type password.
  EXPECT_EQ(json::write(nb.at("credentialFields")),
            R"([{"description":"Least-privilege credential for a future NeverBounce read-only )"
            R"(executor.","docSection":"credential","key":"apiKey","optional":false,"order":2,)"
            R"("secret":true,"title":"NeverBounce credential","type":"password"}])");
  // NeverBounce has no documentation link of its own: these three members repeat the brand's
  // website. Comparing them with that member keeps the check valid if the address changes in all
  // four places.
  for (std::string_view key : {"docsConnect", "setupGuideUrl", "officialBaseUrl"}) {
    EXPECT_EQ(nb.at(key), nb.at("brand").at("websiteUrl")) << key;
  }
  const bj::value& nr = testing::manifest_of(c, "new_relic");
  // The member must be present and hold an empty array. A missing key would fail in at() before
  // the comparison.
  EXPECT_EQ(nr.at("connectionConfig"), bj::array());
  // The label of the auth block and the title of the credential field are the same text in two
  // places, and this keeps them from drifting apart.
  EXPECT_EQ(nr.at("credentialFields").at(0).at("title"), nr.at("auth").at("label"));
  // Only the end of the path is compared, so the host may change without failing this line.
  EXPECT_TRUE(std::string(nr.at("docsConnect").as_string())
                  .ends_with("/docs/apis/intro-apis/new-relic-api-keys/"));
  EXPECT_EQ(nr.at("docsConnect"), nr.at("setupGuideUrl"));
  const bj::value& novu = testing::manifest_of(c, "novu");
  // The wording differs from NeverBounce's, which speaks of a future executor: Novu has a runnable
  // action and NeverBounce has none.
  EXPECT_EQ(novu.at("credentialFields").at(0).at("description"),
            "Least-privilege credential for the Novu read-only action.");
  EXPECT_TRUE(std::string(novu.at("docsConnect").as_string()).ends_with("/api-reference/"));
}

// Checks the values set in the rows together with those that come from the shared construction, so
// a change to a shared default shows up here too.
TEST(LetterNTables, TheTwoRunnableRows) {
  const auto nr = provider_pool_request_spec_n("new_relic", "issue.search");
  // This has to stop the test on failure, since reading through an empty optional below would be
  // undefined behaviour.
  ASSERT_TRUE(nr);
  EXPECT_EQ(nr->action_ref, "new_relic.issue.search");
  EXPECT_EQ(nr->base_url, "https://api.newrelic.com");
  // The row brings a fixed base URL, so the connection does not have to supply one.
  EXPECT_FALSE(nr->requires_connection_base_url);
  EXPECT_EQ(nr->method, "POST");
  EXPECT_EQ(nr->path_template, "/graphql");
  EXPECT_FALSE(nr->body_template);
  EXPECT_EQ(texts_of(nr->required_input_fields), Texts{"query"});
  // The braces stay as they are: the spec holds the template, and no input has been put into it
  // yet.
  EXPECT_EQ(pairs_of(nr->default_query), (Pairs{{"q", "{query}"}}));
  EXPECT_EQ(pairs_of(nr->static_headers), (Pairs{{"Accept", "application/json"}}));
  EXPECT_EQ(nr->header_scheme, "token");
  EXPECT_EQ(nr->header_name, "API-Key");
  EXPECT_EQ(nr->header_prefix, "");
  // Without a list pointer the spec names no list inside the response, unlike Novu's, which points
  // to data.data.
  EXPECT_FALSE(nr->list_pointer);
  EXPECT_EQ(nr->title_path, "title");
  EXPECT_EQ(nr->summary_path, "description");
  EXPECT_EQ(nr->url_path, "permalink");
  // The row sets neither proxy field itself. Both come from the shared construction and repeat the
  // path and the method that were passed to it.
  EXPECT_EQ(texts_of(nr->proxy_endpoint_patterns), Texts{"/graphql"});
  EXPECT_EQ(texts_of(nr->proxy_methods), Texts{"POST"});
  // The row leaves this and the attempts unset, so these are the shared values. Novu's 32768 and 1
  // further down are its own.
  EXPECT_EQ(nr->response_byte_limit, 65536u);
  EXPECT_EQ(nr->max_attempts, 2u);

  const auto novu = provider_pool_request_spec_n("novu", "subscriber.list");
  ASSERT_TRUE(novu);
  EXPECT_EQ(novu->action_ref, "novu.subscriber.list");
  EXPECT_EQ(novu->base_url, "https://api.novu.co");
  EXPECT_EQ(novu->method, "GET");
  EXPECT_EQ(novu->path_template, "/v1/subscribers");
  // Novu's row sets no required fields and no query, and both must come out empty. A value carried
  // over from New Relic's row would fail here.
  EXPECT_TRUE(novu->required_input_fields.empty());
  EXPECT_TRUE(novu->default_query.empty());
  EXPECT_EQ(novu->header_name, "Authorization");
  EXPECT_EQ(novu->header_prefix, "ApiKey ");
  EXPECT_EQ(novu->list_pointer, "data.data");
  EXPECT_EQ(novu->title_path, "subscriberId");
  EXPECT_EQ(novu->summary_path, "id");
  // A subscriber has no link to show, so the path is absent and not an empty string.
  EXPECT_FALSE(novu->url_path);
  EXPECT_EQ(novu->response_byte_limit, 32768u);
  EXPECT_EQ(novu->max_attempts, 1u);

  // The braced list copies both specs. The values checked in the loop are set by neither row, so a
  // failure for both providers points to the shared construction.
  for (const auto& spec : {*nr, *novu}) {
    EXPECT_EQ(spec.executor, "generic_http");
    EXPECT_EQ(spec.timeout_ms, 20000u);
    EXPECT_EQ(spec.retry_backoff_ms, 250u);
    // With no pagination kind, a page size of 0 and at most 1 page, each of these actions
    // describes a single request without paging.
    EXPECT_EQ(spec.page_size, 0u);
    EXPECT_EQ(spec.first_page, 1u);
    EXPECT_EQ(spec.max_pages, 1u);
    EXPECT_FALSE(spec.pagination_kind);
    EXPECT_FALSE(spec.basic_username_field);
    EXPECT_FALSE(spec.transient_executor);
    EXPECT_FALSE(spec.proxy_executor);
    EXPECT_TRUE(spec.read_only_certified);
    EXPECT_TRUE(spec.named_headers.empty());
    EXPECT_TRUE(spec.config_placeholders.empty());
  }
}

// An optional compared with a string is unequal when it is empty, so the two hits below need no
// separate check that a value is there.
TEST(LetterNTables, LookupsMatchExactBytesOnly) {
  EXPECT_EQ(provider_pool_action_id_n("new_relic", "issue.search"), "new_relic.issue.search");
  EXPECT_EQ(provider_pool_action_id_n("novu", "subscriber.list"), "novu.subscriber.list");
  // Each pair breaks the match in one way: another case, a trailing space, a hyphen for the
  // underscore, or one byte short. The crossed pairs, such as novu with issue.search, use two
  // halves that exist in different rows and show that both must match in the same row.
  const std::pair<std::string_view, std::string_view> misses[] = {
      {"neverbounce", "account.read"},  // listed, not runnable
      {"Novu", "subscriber.list"},      {"novu ", "subscriber.list"},
      {"novu", "subscriber.list "},     {"novu", "Subscriber.list"},
      {"novu", "subscribers.list"},     {"novu", "issue.search"},
      {"new_relic", "subscriber.list"}, {"new-relic", "issue.search"},
      {"new_relic", "issue.searc"},     {"", ""},
      {"pagerduty", "incident.list"},   {"notion", "page.search"},
  };
  for (const auto& [provider, action] : misses) {
    // Adds the pair to a failure message, since the loop would otherwise report the same three
    // lines for any of them.
    SCOPED_TRACE(std::string(provider) + "/" + std::string(action));
    // The three lookups must agree on a miss: false from the first and an empty optional from the
    // other two.
    EXPECT_FALSE(provider_pool_supports_n(provider, action));
    EXPECT_FALSE(provider_pool_action_id_n(provider, action));
    EXPECT_FALSE(provider_pool_request_spec_n(provider, action));
  }
}

// Installed, the letter answers the pool's own lookups; its catalog-only action is refused
// before anything is built or sent.
TEST(LetterNTables, ThePoolAsksTheInstalledLetter) {
  // The install must come first, because the lookups below take no table and find the letter
  // through state the pool holds. Nothing here undoes it, so it can still be in place for tests
  // that run later in the same process.
  install_provider_pool_letter_n();
  EXPECT_TRUE(provider_pool_supports("novu", "subscriber.list"));
  EXPECT_FALSE(provider_pool_supports("neverbounce", "account.read"));
  ConnectionActionRequest request;
  request.provider_id = "new_relic";
  request.action = "issue.search";
  EXPECT_EQ(provider_pool_action_id(request), "new_relic.issue.search");
  // Read without a check for a value, which relies on the pair being in the table just installed.
  EXPECT_EQ(provider_pool_request_spec(request)->header_name, "API-Key");
  EXPECT_EQ(provider_pool_listing("novu", {})->size(), 1u);
  // The request object is reused, so both fields have to be replaced. Changing the provider alone
  // would ask for neverbounce/issue.search and give a different message.
  request.provider_id = "neverbounce";
  request.action = "account.read";
  // The refusal comes back as an error in the result. The input does carry a query, so a missing
  // field is not what causes it.
  const auto refused = run_provider_pool_action(request, bj::object{{"query", "q"}});
  // Stops here on an unexpected success, because the next line reads the error.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Provider capability neverbounce/account.read is not action-ready.");
}

// NeverBounce is among these rows although the request lookups miss it: being listed does not
// depend on being runnable.
TEST(LetterNListing, DefaultKindsAndTheRequestedKind) {
  const struct {
    std::string_view id;
    std::string_view kind;
    std::string_view action;
    std::string_view label;
  } rows[] = {
      {"neverbounce", "communication_account", "account.read", "Read NeverBounce account status"},
      {"new_relic", "issue", "issue.search", "Read New Relic issue"},
      {"novu", "notification_subscriber", "subscriber.list", "List Novu subscribers"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    // An empty request names no kind, so the entry's default applies.
    const auto listed = provider_pool_listing_n(row.id, {});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    const ProviderOperationListing& e = listed->front();
    EXPECT_EQ(e.connector_id, row.id);
    EXPECT_EQ(e.resource, row.kind);
    EXPECT_EQ(e.operation, row.action);
    EXPECT_EQ(e.label, row.label);
    EXPECT_EQ(e.permissions, Texts{"read"});
    EXPECT_EQ(e.auth_kind, "api_key");
    testing::expect_common_listing_members(e);
    // The empty string is tested on purpose. It counts as a requested kind and replaces the
    // default, so for novu the resource becomes "" and not notification_subscriber. Only an absent
    // kind falls back.
    for (const std::string requested : {"topic", ""}) {
      EXPECT_EQ(provider_pool_listing_n(row.id, {requested, {}})->front().resource, requested);
    }
  }
  // neverbounce_ contains a valid id as its prefix and must still miss. The result is an absent
  // list, not an empty one.
  for (std::string_view id : {"pagerduty", "Novu", "novu ", "", "neverbounce_"}) {
    EXPECT_FALSE(provider_pool_listing_n(id, {})) << id;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
