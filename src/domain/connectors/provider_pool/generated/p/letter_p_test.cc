// Letter p: the four records against their definitions, the six runnable rows, the lookups'
// near misses and the listing.
#include <map>

#include <gtest/gtest.h>

#include "domain/connectors/provider_pool/generated/generated_catalog_test_support.h"
#include "domain/connectors/provider_pool/generated/p/letter_p.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

namespace bj = boost::json;
using testing::ExpectedProvider;
using testing::Texts;

using testing::Pairs;
using testing::pairs_of;
using testing::texts_of;

// Builds a fresh contribution on each call, so a test cannot see changes another one made to its
// copy.
catalog::ConnectorCatalogContribution built() {
  catalog::ConnectorCatalogContribution c;
  register_provider_pool_p(c);
  return c;
}

// Shared by the PagerDuty, Pinterest and Pipedrive records; PostHog's row spells out a different
// tier.
const std::string kV1 = "commercial_readonly_expansion_v1";

// Checks the registered records as a whole, where the next test looks at single manifest members.
TEST(LetterPCatalog, EveryRecordMatchesItsDefinition) {
  // Values are positional, so they must follow the member order of ExpectedProvider. The four
  // lists after the auth type run in parallel: PagerDuty's second entries, service.list, "List
  // PagerDuty services", service and service_results, describe one action. The last two lists are
  // the configuration keys and the credential keys, which is why the API key providers leave the
  // first of them empty.
  const std::vector<ExpectedProvider> rows = {
      {"pagerduty",
       "PagerDuty",
       "Incident Management",
       true,
       "api_key",
       {"incident.list", "service.list"},
       {"List PagerDuty incidents", "List PagerDuty services"},
       {"incident", "service"},
       {"incident_results", "service_results"},
       "incident",
       "PagerDuty incidents",
       "0.2.0",
       {"incident", "on-call", "alerts", "告警"},
       "#06AC38",
       "pagerduty.svg",
       kV1,
       "nuvra_commercial_apps_v1",
       "PagerDuty API key",
       {},
       {"apiKey"}},
      {"pinterest",
       "Pinterest",
       "Design",
       true,
       "oauth2",
       {"boards.list", "board.pins.list"},
       {"Browse Pinterest boards", "Browse Pins on a Pinterest board"},
       {"account", "account"},
       {"transient_visual_results", "transient_visual_results"},
       "board",
       "Pinterest boards",
       "0.1.0",
       {"pinterest", "boards", "pins", "灵感", "收藏夹"},
       "#E60023",
       "pinterest.svg",
       kV1,
       "nuvra_commercial_apps_v1",
       "Pinterest OAuth",
       {"clientId"},
       {"clientSecret"}},
      {"pipedrive",
       "Pipedrive",
       "CRM",
       true,
       "oauth2",
       {"crm.record.search"},
       {"Search Pipedrive records"},
       {"query"},
       {"crm_record_results"},
       "crm_object",
       "Pipedrive CRM records",
       "0.1.0",
       {"crm", "deals", "persons", "sales pipeline", "销售管道"},
       "#017737",
       "pipedrive.svg",
       kV1,
       "nuvra_common_apps_v2",
       "Pipedrive OAuth",
       {"clientId"},
       {"clientSecret"}},
      {"posthog",
       "PostHog",
       "Data",
       true,
       "api_key",
       {"insight.list"},
       {"Read PostHog insight"},
       {"query"},
       {"insight_results"},
       "insight",
       "PostHog insight",
       "1.0.0",
       {"posthog", "insight", "list"},
       "#4F6BFF",
       "posthog.svg",
       "high_value_action_ready_v1",
       "nuvra_use_case_apps_v1",
       "PostHog API credential",
       {},
       {"apiKey"}},
  };
  // The listing function is handed over with the records, so both are checked against the same
  // expected rows.
  testing::expect_generated_catalog(built(), rows, &provider_pool_listing_p);
  testing::expect_separate_copies(built());
}

// Covers the nested parts that the expected rows above have no column for: OAuth endpoints, field
// order and documentation links.
TEST(LetterPCatalog, OAuthBlocksAndFields) {
  const catalog::ConnectorCatalogContribution c = built();
  // The auth block is compared as written text, so an added, missing or changed member fails the
  // test, which lookups of single keys would not show.
  const bj::value& pin = testing::manifest_of(c, "pinterest");
  // Pinterest repeats its delivery inside "auth"; the others do not.
  EXPECT_EQ(json::write(pin.at("auth")),
            R"({"defaultMode":"byo_oauth","deliveryModes":["byo_oauth"],"label":"Pinterest OAuth",)"
            R"("oauth":{"authorizationUrl":"https://www.pinterest.com/oauth/","pkce":"none",)"
            R"("refreshTokenUrl":"https://api.pinterest.com/v5/oauth/token","scopeSeparator":",",)"
            R"("scopes":["boards:read","pins:read"],"tokenAuthMethod":"client_secret_basic",)"
            R"("tokenRequestFormat":"form","tokenUrl":"https://api.pinterest.com/v5/oauth/token"},)"
            R"("secret":true,"type":"oauth2"})");
  // The client ID is not a secret and sits in the connection configuration; the client secret is
  // found under credentialFields instead.
  EXPECT_EQ(json::write(pin.at("connectionConfig")),
            R"([{"description":"OAuth client ID for the Pinterest app connected to Nuvra.",)"
            R"("docSection":"oauth","key":"clientId","optional":false,"order":1,"secret":false,)"
            R"("title":"Pinterest client ID","type":"string"}])");
  // The numbering runs on across the two lists: the client ID has order 1 in connectionConfig, so
  // the secret follows with 2.
  EXPECT_EQ(pin.at("credentialFields").at(0).at("order"), 2);
  EXPECT_EQ(pin.at("credentialFields").at(0).at("docSection"), "oauth");
  const bj::value& pd = testing::manifest_of(c, "pipedrive");
  // Asks for absence, not for an empty list: Pipedrive must not carry the member that Pinterest's
  // auth block has.
  EXPECT_FALSE(pd.at("auth").as_object().contains("deliveryModes"));
  const bj::value& pdo = pd.at("auth").at("oauth");
  EXPECT_EQ(pdo.at("scopes"), (bj::array{"base"}));
  // Pipedrive separates scopes with a space where Pinterest uses a comma. With one scope the
  // joined text would look the same, so the separator is checked by itself.
  EXPECT_EQ(pdo.at("scopeSeparator"), " ");
  EXPECT_EQ(pdo.at("pkce"), "none");
  // Refreshing goes to the same address as the first token exchange; comparing the two members
  // keeps the check free of the address itself.
  EXPECT_EQ(pdo.at("refreshTokenUrl"), pdo.at("tokenUrl"));
  EXPECT_TRUE(std::string(pdo.at("tokenUrl").as_string()).ends_with("/oauth/token"));
  EXPECT_EQ(pd.at("credentialFields").at(0).at("description"),
            "Client secret used only for token exchange and refresh.");
  const bj::value& duty = testing::manifest_of(c, "pagerduty");
  // An API key provider has no connection settings, yet the member must exist as an empty array.
  EXPECT_EQ(duty.at("connectionConfig"), bj::array());
  // With no configuration field before it, the API key takes order 1, unlike Pinterest's secret at
  // 2.
  EXPECT_EQ(duty.at("credentialFields").at(0).at("order"), 1);
  // The two links must differ, so a record that copied one into the other would fail here.
  EXPECT_NE(duty.at("docsConnect"), duty.at("setupGuideUrl"));
  EXPECT_EQ(testing::manifest_of(c, "posthog").at("officialBaseUrl"), "https://us.posthog.com");
}

// Reads each request back through the public lookup, first what sets a provider apart, then the
// values shared by all six.
TEST(LetterPTables, TheSixRunnableRows) {
  // Both PagerDuty rows come from pagerduty_pages, so everything but path, list and text fields
  // must be equal.
  for (std::string_view action : {"incident.list", "service.list"}) {
    SCOPED_TRACE(action);
    const auto s = *provider_pool_request_spec_p("pagerduty", action);
    EXPECT_EQ(s.action_ref, "pagerduty." + std::string(action));
    EXPECT_EQ(s.base_url, "https://api.pagerduty.com");
    EXPECT_EQ(s.pagination_kind, "offset");
    EXPECT_EQ(s.offset_param, "offset");
    EXPECT_EQ(s.page_size, 20u);
    EXPECT_EQ(s.max_pages, 2u);
    // pagerduty_pages does not set this, so the 2 comes from the shared request builder; the
    // Pinterest rows override it with 1.
    EXPECT_EQ(s.max_attempts, 2u);
    EXPECT_EQ(pairs_of(s.default_query), (Pairs{{"limit", "20"}}));
    EXPECT_EQ(pairs_of(s.static_headers),
              (Pairs{{"Accept", "application/vnd.pagerduty+json;version=2"}}));
    EXPECT_EQ(s.header_prefix, "Token token=");
    EXPECT_EQ(s.url_path, "html_url");
    EXPECT_EQ(s.executor, "generic_http");
  }
  const auto incidents = *provider_pool_request_spec_p("pagerduty", "incident.list");
  EXPECT_EQ(incidents.path_template, "/incidents");
  EXPECT_EQ(incidents.list_pointer, "incidents");
  EXPECT_EQ(incidents.title_path, "title");
  // Incidents show their status as the summary, while services show a description.
  EXPECT_EQ(incidents.summary_path, "status");
  const auto services = *provider_pool_request_spec_p("pagerduty", "service.list");
  EXPECT_EQ(services.path_template, "/services");
  EXPECT_EQ(services.list_pointer, "services");
  EXPECT_EQ(services.title_path, "name");
  EXPECT_EQ(services.summary_path, "description");

  const auto boards = *provider_pool_request_spec_p("pinterest", "boards.list");
  const auto pins = *provider_pool_request_spec_p("pinterest", "board.pins.list");
  EXPECT_EQ(boards.path_template, "/v5/boards");
  EXPECT_EQ(boards.title_path, "name");
  // The boards path has no placeholder, so no input may be demanded; the pins path has one and
  // needs boardId.
  EXPECT_TRUE(boards.required_input_fields.empty());
  EXPECT_EQ(pins.path_template, "/v5/boards/{boardId}/pins");
  // The proxy pattern keeps the placeholder unfilled, so it covers any board and not one fixed id.
  EXPECT_EQ(texts_of(pins.proxy_endpoint_patterns), Texts{"/v5/boards/{boardId}/pins"});
  EXPECT_EQ(pins.title_path, "title");
  EXPECT_EQ(texts_of(pins.required_input_fields), Texts{"boardId"});
  // Title, path and required input differ between the two rows and are checked above; what remains
  // is what pinterest_browse sets plus inherited defaults.
  for (const auto& s : {boards, pins}) {
    EXPECT_EQ(s.executor, "custom_code");
    EXPECT_EQ(s.transient_executor, "pinterest_transient_browser_v1");
    EXPECT_EQ(s.base_url, "https://api.pinterest.com");
    EXPECT_EQ(pairs_of(s.default_query), (Pairs{{"page_size", "20"}}));
    // Unlike PagerDuty and PostHog, these rows set no Accept header.
    EXPECT_TRUE(s.static_headers.empty());
    EXPECT_EQ(s.header_prefix, "Bearer ");
    EXPECT_EQ(s.list_pointer, "items");
    // These optionals must be empty, not hold an empty path, which is what passing kNone is for.
    EXPECT_FALSE(s.summary_path);
    EXPECT_FALSE(s.url_path);
    EXPECT_EQ(s.retry_backoff_ms, 0u);
    EXPECT_EQ(s.response_byte_limit, 262144u);
    EXPECT_EQ(s.max_attempts, 1u);
    // One page is the inherited value; only PagerDuty raises it, to 2.
    EXPECT_EQ(s.max_pages, 1u);
  }

  const auto pd = *provider_pool_request_spec_p("pipedrive", "crm.record.search");
  EXPECT_EQ(pd.base_url, "https://api.pipedrive.com");
  EXPECT_EQ(pd.path_template, "/api/v1/itemSearch");
  EXPECT_EQ(texts_of(pd.required_input_fields), Texts{"query"});
  // The table keeps "{query}" as a literal; the user's text is not part of the stored
  // specification.
  EXPECT_EQ(pairs_of(pd.default_query),
            (Pairs{{"term", "{query}"}, {"item_types", "person,organization,deal"}}));
  EXPECT_TRUE(pd.static_headers.empty());
  EXPECT_EQ(pd.list_pointer, "data.items");
  EXPECT_EQ(pd.title_path, "item.name");
  EXPECT_EQ(pd.summary_path, "item.type");
  // The link slot holds an id path for Pipedrive, and PostHog's holds short_id, where PagerDuty's
  // html_url names a link.
  EXPECT_EQ(pd.url_path, "item.id");

  const auto ph = *provider_pool_request_spec_p("posthog", "insight.list");
  EXPECT_EQ(ph.base_url, "https://us.posthog.com");
  EXPECT_EQ(ph.path_template, "/api/projects/{projectId}/insights/");
  EXPECT_EQ(texts_of(ph.required_input_fields), Texts{"projectId"});
  // The project is named in the path, so nothing goes into the query string.
  EXPECT_TRUE(ph.default_query.empty());
  EXPECT_EQ(pairs_of(ph.static_headers), (Pairs{{"Accept", "application/json"}}));
  EXPECT_EQ(ph.list_pointer, "results");
  EXPECT_EQ(ph.url_path, "short_id");

  // Only values that agree across all six belong here; the header prefix is left out because
  // PagerDuty's differs.
  for (const auto& s : {incidents, services, boards, pins, pd, ph}) {
    SCOPED_TRACE(s.action_ref);
    // Splits at the first dot, because actions contain dots themselves:
    // "pinterest.board.pins.list" is cut at index 9 into "pinterest" and "board.pins.list".
    // Looking the two parts up must give the whole id back, so a provider id containing a dot
    // would break this check.
    EXPECT_EQ(provider_pool_action_id_p(s.action_ref.substr(0, s.action_ref.find('.')),
                                        s.action_ref.substr(s.action_ref.find('.') + 1)),
              s.action_ref);
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(texts_of(s.proxy_methods), Texts{"GET"});
    // Each row may reach one endpoint through the proxy, its own path template.
    EXPECT_EQ(texts_of(s.proxy_endpoint_patterns), Texts{std::string(s.path_template)});
    EXPECT_EQ(s.header_scheme, "token");
    EXPECT_EQ(s.header_name, "Authorization");
    EXPECT_EQ(s.timeout_ms, 20000u);
    EXPECT_EQ(s.first_page, 1u);
    EXPECT_TRUE(s.read_only_certified);
    EXPECT_FALSE(s.requires_connection_base_url);
    // All six are plain GET reads, so there is no body to fill in.
    EXPECT_FALSE(s.body_template);
    EXPECT_FALSE(s.basic_username_field);
    // Neither page numbers nor cursors are in use; PagerDuty's paging rests on offset_param alone.
    EXPECT_FALSE(s.page_param);
    EXPECT_FALSE(s.cursor_param);
    EXPECT_FALSE(s.proxy_executor);
    EXPECT_TRUE(s.named_headers.empty());
    EXPECT_TRUE(s.config_placeholders.empty());
  }
}

TEST(LetterPTables, LookupsMatchExactBytesOnly) {
  // Each pair is close to a real one: changed case, a trailing space, a singular for a plural, a
  // last letter cut off. "pagerduty" with "boards.list" joins two valid halves, so provider and
  // action must match within the same row.
  const std::pair<std::string_view, std::string_view> misses[] = {
      {"PagerDuty", "incident.list"},  {"pagerduty ", "incident.list"},
      {"pagerduty", "incident.list "}, {"pagerduty", "incidents.list"},
      {"pagerduty", "boards.list"},    {"pinterest", "board.list"},
      {"pinterest", "pins.list"},      {"pipedrive", "crm.record.searc"},
      {"posthog", "Insight.list"},     {"post_hog", "insight.list"},
      {"novu", "subscriber.list"},     {"", "incident.list"},
  };
  // All three lookups are asked, since callers may use any of them without checking support first.
  for (const auto& [provider, action] : misses) {
    SCOPED_TRACE(std::string(provider) + "/" + std::string(action));
    EXPECT_FALSE(provider_pool_supports_p(provider, action));
    EXPECT_FALSE(provider_pool_action_id_p(provider, action));
    EXPECT_FALSE(provider_pool_request_spec_p(provider, action));
  }
}

// The expected rows are grouped by provider and stand in the order the listing must return them.
TEST(LetterPListing, EntriesInActionOrderAndTheRequestedKind) {
  const struct {
    std::string_view id;
    std::string_view kind;
    std::string_view action;
    std::string_view label;
    Texts permissions;
    std::string_view auth;
  } rows[] = {
      {"pagerduty", "incident", "incident.list", "List PagerDuty incidents", {"read"}, "api_key"},
      {"pagerduty", "incident", "service.list", "List PagerDuty services", {"read"}, "api_key"},
      {"pinterest", "board", "boards.list", "Browse Pinterest boards", {"boards:read"}, "oauth2"},
      {"pinterest",
       "board",
       "board.pins.list",
       "Browse Pins on a Pinterest board",
       {"boards:read", "pins:read"},
       "oauth2"},
      {"pipedrive",
       "crm_object",
       "crm.record.search",
       "Search Pipedrive records",
       {"base"},
       "oauth2"},
      {"posthog", "insight", "insight.list", "Read PostHog insight", {"read"}, "api_key"},
  };
  // Counts the entries already checked per provider. A new key starts at 0, so PagerDuty's two
  // rows read index 0 and then 1.
  std::map<std::string_view, std::size_t> seen;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.id) + "/" + std::string(row.action));
    const auto listed = provider_pool_listing_p(row.id, {});
    ASSERT_TRUE(listed);
    // at() throws when the listing is shorter than expected, so a missing entry fails the test
    // instead of reading past the end.
    const ProviderOperationListing& e = listed->at(seen[row.id]++);
    EXPECT_EQ(e.connector_id, row.id);
    EXPECT_EQ(e.resource, row.kind);
    EXPECT_EQ(e.operation, row.action);
    EXPECT_EQ(e.label, row.label);
    EXPECT_EQ(e.permissions, row.permissions);
    EXPECT_EQ(e.auth_kind, row.auth);
    testing::expect_common_listing_members(e);
  }
  // The loop above visits expected entries only; the exact size also catches an extra one.
  EXPECT_EQ(provider_pool_listing_p("pagerduty", {})->size(), 2u);
  EXPECT_EQ(provider_pool_listing_p("posthog", {})->size(), 1u);
  // "pin" differs from the default "board" of both Pinterest entries, so the loop below can tell
  // whether the requested kind was applied to each.
  const auto pins = provider_pool_listing_p("pinterest", {std::string("pin"), {}});
  ASSERT_TRUE(pins);
  for (const auto& e : *pins) EXPECT_EQ(e.resource, "pin");
  // An id of another letter, or a near miss, must give no list at all, which is distinct from an
  // empty list.
  for (std::string_view id : {"novu", "PagerDuty", "pinterest ", "", "pipedrive2"}) {
    EXPECT_FALSE(provider_pool_listing_p(id, {})) << id;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
