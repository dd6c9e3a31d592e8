// Letter s's runnable pairs, request specifications and listing, against rows written out here.
#include <gtest/gtest.h>

#include "domain/connectors/provider_pool/generated/s/letter_s.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Sv = std::string_view;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Checks letter s's lookup functions against literal rows, so a changed table value shows up as a
// failed comparison. The first test walks the seventeen rows below and asks three lookups about
// each: whether the pair is supported, its dotted id, and its request spec. Later tests check
// values peculiar to single rows, names that must not match, and the listing, which covers more
// providers than can run. Those tests call the letter's own functions directly; the last one
// installs the letter first and then goes through the pool's general functions.
struct Runnable {
  Sv provider;
  Sv action;
  Sv method;
  Sv path;
  bool base_from_connection;
};

// The last column says where the host comes from: true means the connection must supply it, false
// means the spec carries its own. Six rows are true: both Salesforce and both Shopify rows,
// ServiceNow and Snowflake. Placeholders such as {accountId} are compared as literal text.
constexpr Runnable kRunnable[] = {
    {"salesforce", "account.list", "GET", "/services/data/v60.0/query", true},
    {"salesforce", "account.read", "GET", "/services/data/v60.0/sobjects/Account/{accountId}",
     true},
    {"sendgrid", "template.list", "GET", "/v3/templates", false},
    {"sentry", "event.read", "GET",
     "/api/0/projects/{organizationSlug}/{projectSlug}/events/{eventId}/", false},
    {"sentry", "issue.search", "GET", "/api/0/projects/{organizationSlug}/{projectSlug}/issues/",
     false},
    {"servicenow", "incident.search", "GET", "/api/now/table/incident", true},
    {"seven_shifts", "company.list", "GET", "/v2/companies", false},
    {"shopify", "order.search", "POST", "/admin/api/2026-07/graphql.json", true},
    {"shopify", "product.search", "POST", "/admin/api/2026-07/graphql.json", true},
    {"slack", "channel.read", "GET", "/conversations.info", false},
    {"slack", "message.search", "GET", "/search.messages", false},
    {"snowflake", "table.search", "POST", "/api/v2/statements", true},
    {"square", "location.list", "GET", "/v2/locations", false},
    {"square", "payment.list", "GET", "/v2/payments", false},
    {"stripe", "customer.list", "GET", "/v1/customers", false},
    {"stripe", "invoice.list", "GET", "/v1/invoices", false},
    {"supabase", "project.read", "GET", "/v1/projects/{projectRef}", false},
};

// Copies the span into owned strings because std::span has no operator== for EXPECT_EQ to use.
// Order and duplicates are kept, so a reordered query or header list fails the comparison.
Pairs pairs_of(std::span<const NameValue> list) {
  Pairs out;
  for (const NameValue& nv : list) out.emplace_back(nv.name, nv.value);
  return out;
}

// The braces pick the iterator-range constructor, since span iterators do not convert to
// std::string. That constructor may use the explicit string_view conversion for each element.
std::vector<std::string> texts_of(std::span<const Sv> list) { return {list.begin(), list.end()}; }

TEST(LetterSTables, TheSeventeenPairsAndTheirSharedValues) {
  for (const Runnable& r : kRunnable) {
    // The provider and action joined by a dot is the expected id, for example "stripe" and
    // "invoice.list" give "stripe.invoice.list". It also serves below to pick out the exceptional
    // rows.
    const std::string dotted = std::string(r.provider) + "." + std::string(r.action);
    SCOPED_TRACE(dotted);
    EXPECT_TRUE(provider_pool_supports_s(r.provider, r.action));
    EXPECT_EQ(provider_pool_action_id_s(r.provider, r.action), dotted);
    const auto spec = provider_pool_request_spec_s(r.provider, r.action);
    // Must be an ASSERT, because the lines below dereference the optional. A missing spec ends the
    // whole test here, so later rows are not reached.
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->action_ref, dotted);
    EXPECT_EQ(spec->method, r.method);
    EXPECT_EQ(spec->path_template, r.path);
    // Exactly one endpoint pattern is expected, the row's own path with its placeholders left in.
    // An extra pattern would fail just as a wrong one does.
    EXPECT_EQ(texts_of(spec->proxy_endpoint_patterns),
              std::vector<std::string>{std::string(r.path)});
    EXPECT_EQ(texts_of(spec->proxy_methods), std::vector<std::string>{std::string(r.method)});
    EXPECT_EQ(spec->requires_connection_base_url, r.base_from_connection);
    // The two settings are exact opposites: a spec either demands the connection's base URL or
    // holds one itself, not both and not neither.
    EXPECT_EQ(spec->base_url.has_value(), !r.base_from_connection);
    if (spec->base_url) {
      EXPECT_TRUE(spec->base_url->starts_with("https://"));
      // The paths in kRunnable begin with a slash, so a base that also ended in one would give a
      // double slash when the two are joined.
      EXPECT_FALSE(spec->base_url->ends_with("/"));
    }
    EXPECT_TRUE(spec->read_only_certified);
    EXPECT_EQ(spec->header_scheme, "token");
    EXPECT_FALSE(spec->basic_username_field);
    EXPECT_TRUE(spec->named_headers.empty());
    EXPECT_TRUE(spec->config_placeholders.empty());
    EXPECT_FALSE(spec->proxy_executor);
    EXPECT_EQ(spec->timeout_ms, 20000u);
    EXPECT_EQ(spec->retry_backoff_ms, 250u);
    EXPECT_EQ(spec->response_byte_limit, 65536u);
    EXPECT_EQ(spec->max_attempts, 2u);
    EXPECT_EQ(spec->page_size, 0u);
    EXPECT_EQ(spec->first_page, 1u);
    // Square's payment list is the one row with a pagination kind, and so the one with two pages;
    // the other sixteen stop after one.
    const bool paged = dotted == "square.payment.list";
    EXPECT_EQ(spec->pagination_kind.has_value(), paged);
    EXPECT_EQ(spec->max_pages, paged ? 2u : 1u);
    // Slack's message search is the one row run by custom code, and it must also name a transient
    // executor, which the other rows must leave unset.
    const bool custom = dotted == "slack.message.search";
    EXPECT_EQ(spec->executor, custom ? "custom_code" : "generic_http");
    EXPECT_EQ(spec->transient_executor.has_value(), custom);
    // Three rows are POST, Snowflake's and the two Shopify searches, and exactly those carry a
    // body template.
    const bool body = r.method == "POST";
    EXPECT_EQ(spec->body_template.has_value(), body);
    // Shopify sends its token under another header name, which the next test checks.
    if (r.provider != "shopify") {
      EXPECT_EQ(spec->header_name, "Authorization");
      EXPECT_EQ(spec->header_prefix, "Bearer ");
    }
  }
}

TEST(LetterSTables, RowsThatCarryTheirOwnValues) {
  const auto sf = provider_pool_request_spec_s("salesforce", "account.list");
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces. Single-element vectors, as for accountId below, have no such comma and go without.
  EXPECT_EQ(pairs_of(sf->default_query),
            (Pairs{{"q",
                    "SELECT Id,Name,Description,Website FROM Account ORDER BY "
                    "LastModifiedDate DESC LIMIT 20"}}));
  EXPECT_TRUE(sf->required_input_fields.empty());
  EXPECT_EQ(sf->list_pointer, "records");
  EXPECT_EQ(sf->summary_path, "attributes.type");
  const auto sf_read = provider_pool_request_spec_s("salesforce", "account.read");
  EXPECT_EQ(texts_of(sf_read->required_input_fields), std::vector<std::string>{"accountId"});
  EXPECT_FALSE(sf_read->list_pointer);

  const auto snow = provider_pool_request_spec_s("snowflake", "table.search");
  EXPECT_EQ(snow->body_template, R"({"statement":"SHOW TERSE TABLES","timeout":60})");
  EXPECT_EQ(snow->list_pointer, "data");
  // Snowflake returns result rows as arrays, so the title and summary paths are positions in a row
  // and not field names.
  EXPECT_EQ(snow->title_path, "1");
  EXPECT_EQ(snow->summary_path, "4");
  EXPECT_FALSE(snow->url_path);
  EXPECT_EQ(pairs_of(snow->static_headers),
            (Pairs{{"Accept", "application/json"}, {"Content-Type", "application/json"}}));

  const auto pay = provider_pool_request_spec_s("square", "payment.list");
  EXPECT_EQ(pay->pagination_kind, "cursor");
  // "cursor" is used twice: as the request parameter sent, and as the path in the reply where the
  // next value is read. The page and offset parameters stay unset for this kind of paging.
  EXPECT_EQ(pay->cursor_param, "cursor");
  EXPECT_EQ(pay->next_cursor_path, "cursor");
  EXPECT_FALSE(pay->page_param);
  EXPECT_FALSE(pay->offset_param);
  EXPECT_EQ(pairs_of(pay->default_query), (Pairs{{"limit", "20"}}));
  EXPECT_EQ(provider_pool_request_spec_s("square", "location.list")->base_url, pay->base_url);

  const auto order = provider_pool_request_spec_s("shopify", "order.search");
  // The adjacent raw strings join into one JSON text, so a space at the end of a piece counts.
  // $query is the GraphQL variable; {query}, under "variables", is the placeholder for the user's
  // input.
  EXPECT_EQ(order->body_template,
            R"({"query":"query OrderSearch($query: String!) { orders(first: 20, query: $query) )"
            R"({ edges { node { id name displayFinancialStatus displayFulfillmentStatus } } } }",)"
            R"("variables":{"query":"{query}"}})");
  const auto product = provider_pool_request_spec_s("shopify", "product.search");
  EXPECT_EQ(product->body_template,
            R"({"query":"query ProductSearch($query: String!) { products(first: 20, )"
            R"(query: $query) { edges { node { id title handle status onlineStoreUrl } } } }",)"
            R"("variables":{"query":"{query}"}})");
  EXPECT_EQ(order->header_name, "X-Shopify-Access-Token");
  EXPECT_EQ(order->header_prefix, "");
  EXPECT_TRUE(order->default_query.empty());
  EXPECT_EQ(product->url_path, "node.onlineStoreUrl");

  const auto search = provider_pool_request_spec_s("slack", "message.search");
  EXPECT_EQ(search->transient_executor, "slack_message_search_v1");
  EXPECT_EQ(pairs_of(search->default_query), (Pairs{{"query", "{query}"}, {"count", "10"}}));
  const auto channel = provider_pool_request_spec_s("slack", "channel.read");
  EXPECT_EQ(pairs_of(channel->default_query), (Pairs{{"channel", "{resourceId}"}}));
  EXPECT_EQ(channel->base_url, search->base_url);
  // The slash and "api" belong to the base here, so the Slack paths start after it: "/api" plus
  // "/search.messages" gives "/api/search.messages".
  EXPECT_TRUE(channel->base_url->ends_with("/api"));

  const auto event = provider_pool_request_spec_s("sentry", "event.read");
  EXPECT_EQ(event->list_pointer, "$");
  // The required fields follow the order of the placeholders in the path, and the vector
  // comparison holds them to it.
  EXPECT_EQ(texts_of(event->required_input_fields),
            (std::vector<std::string>{"organizationSlug", "projectSlug", "eventId"}));
  const auto issues = provider_pool_request_spec_s("sentry", "issue.search");
  EXPECT_FALSE(issues->list_pointer);
  EXPECT_EQ(pairs_of(issues->default_query), (Pairs{{"query", "{query}"}}));
  EXPECT_EQ(pairs_of(provider_pool_request_spec_s("servicenow", "incident.search")->default_query),
            (Pairs{{"q", "{query}"}}));
}

// Matching must be exact. The pairs vary case, add a trailing space, pass an already dotted id as
// the action, name listed providers with no such runnable action, use ids of other letters, and
// shorten or lengthen an id.
TEST(LetterSTables, NearMissesAreUnknown) {
  const std::pair<Sv, Sv> misses[] = {
      {"Slack", "message.search"},       {"slack ", "message.search"},
      {"slack", "message.search "},      {"slack", "Message.search"},
      {"slack", "slack.message.search"}, {"slack", "connection.slack.message.search"},
      {"statamic", "collection.list"},   {"sendbird", "account.read"},
      {"supportbee", "account.read"},    {"sharepoint_graph", "document.search"},
      {"render", "service.list"},        {"quickbooks", "report.read"},
      {"stripe", "account.read"},        {"supabase", "project.list"},
      {"slack", "account.list"},         {"", ""},
      {"s", "message.search"},           {"squares", "payment.list"},
  };
  for (const auto& [provider, action] : misses) {
    // The slash marks where the provider ends, so the trailing space in "slack " is visible in a
    // failure message.
    SCOPED_TRACE(std::string(provider) + "/" + std::string(action));
    EXPECT_FALSE(provider_pool_supports_s(provider, action));
    EXPECT_FALSE(provider_pool_action_id_s(provider, action));
    EXPECT_FALSE(provider_pool_request_spec_s(provider, action));
  }
}

TEST(LetterSListing, EntriesKindsAndScopes) {
  // These 28 ids include the eleven providers in kRunnable and seventeen that are listed without a
  // runnable pair.
  const char* ids[] = {"salesforce", "sendbird",   "sendfox",      "sendgrid",         "sendmator",
                       "sentry",     "servicenow", "seven_shifts", "sharepoint_graph", "shopify",
                       "slack",      "sms_alert",  "smtp2go",      "snipe_it",         "snowflake",
                       "square",     "statamic",   "statuspage",   "statuspal",        "stormboard",
                       "storyblok",  "streak",     "streamtime",   "stripe",           "supabase",
                       "superchat",  "supersaas",  "supportbee"};
  std::size_t total = 0;
  for (const char* id : ids) {
    const auto entries = provider_pool_listing_s(id, {});
    ASSERT_TRUE(entries) << id;
    for (const ProviderOperationListing& e : *entries) {
      EXPECT_EQ(e.connector_id, id);
      EXPECT_EQ(e.scope_kinds, (std::vector<std::string>{"organization", "project", "role"}));
      EXPECT_EQ(e.risk, "low");
      EXPECT_FALSE(e.write_operation);
      EXPECT_FALSE(e.approval_required);
    }
    total += entries->size();
  }
  // With 34 entries over 28 ids, some ids must have more than one; Slack has two, as checked
  // below.
  EXPECT_EQ(total, 34u);

  const auto slack = provider_pool_listing_s("slack", {});
  ASSERT_EQ(slack->size(), 2u);
  EXPECT_EQ(slack->at(0).operation, "message.search");
  EXPECT_EQ(slack->at(0).permissions, std::vector<std::string>{"search:read"});
  EXPECT_EQ(slack->at(1).permissions, std::vector<std::string>{"channels:read"});
  EXPECT_EQ(slack->at(1).resource, "conversation");
  // One kind for both of Square's entries: the given one, or else the first resource kind.
  const auto square = provider_pool_listing_s("square", {std::string("shop"), std::nullopt});
  EXPECT_EQ(square->at(0).resource, "shop");
  EXPECT_EQ(square->at(1).resource, "shop");
  EXPECT_EQ(provider_pool_listing_s("square", {})->at(1).resource, "merchant_location");
  // An engaged optional holding an empty string counts as given, so it replaces the default kind.
  // Only an unset one falls back.
  EXPECT_EQ(provider_pool_listing_s("stripe", {std::string(), std::nullopt})->at(0).resource, "");
  EXPECT_EQ(provider_pool_listing_s("sharepoint_graph", {})->at(0).permissions,
            (std::vector<std::string>{"offline_access", "Sites.Read.All", "Files.Read.All"}));
  const auto now = provider_pool_listing_s("servicenow", {});
  EXPECT_EQ(now->at(0).auth_kind, "custom_credential");
  EXPECT_EQ(now->at(0).label, "Read ServiceNow incident");
  for (Sv other : {"Slack", "slack ", "s", "", "sharepoint_graphs", "render", "onepassword"}) {
    EXPECT_FALSE(provider_pool_listing_s(other, {})) << other;
  }
}

// The install has to come first, since the general pool functions know a letter's pairs only
// through it. The earlier tests do not depend on it.
TEST(LetterSTables, ThePoolAsksLetterSOnceInstalled) {
  install_provider_pool_letter_s();
  EXPECT_TRUE(provider_pool_supports("square", "payment.list"));
  ConnectionActionRequest request;
  request.provider_id = "snowflake";
  request.action = "table.search";
  EXPECT_EQ(provider_pool_action_id(request), "snowflake.table.search");
  ASSERT_TRUE(provider_pool_request_spec(request));
  EXPECT_TRUE(provider_pool_request_spec(request)->requires_connection_base_url);
  // Catalog-only actions stay unknown to the pool: the executor refuses them as not ready.
  EXPECT_FALSE(provider_pool_supports("sendbird", "account.read"));
  EXPECT_FALSE(provider_pool_supports("statamic", "collection.list"));
  // Being listed does not depend on being runnable: SupportBee has no row in kRunnable, yet the
  // pool still returns its entry.
  const auto listed = provider_pool_listing("supportbee", {});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at(0).label, "Read SupportBee account status");
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
