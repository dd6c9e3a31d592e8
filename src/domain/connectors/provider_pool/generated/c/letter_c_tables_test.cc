// The pool's own letter-c request rows against the values the providers' definitions restate,
// written out here field by field, and the pairs around them that must stay unknown.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "domain/connectors/provider_pool/request_building.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool {
namespace {

using Sv = std::string_view;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Texts = std::vector<std::string>;

// Copies each name and value into owned strings so that a span of views can be compared with a
// hand-written list and printed when they differ. The rest of the file rests on this and the two
// helpers below: restated() holds the expected rows, the first test compares them with the pool's
// specifications field by field, and the later tests check query escaping, a few single rows and
// unknown pairs. The result keeps the order and any duplicates, so two swapped query parameters
// count as a mismatch. An empty span gives an empty list, which equals an omitted Restated field.
Pairs pairs_of(std::span<const NameValue> list) {
  Pairs out;
  for (const NameValue& nv : list) out.emplace_back(nv.name, nv.value);
  return out;
}

// The span's iterators do not convert to std::string, so these braces pick vector's range
// constructor, which builds one string per view, in order.
Texts texts_of(std::span<const Sv> list) { return {list.begin(), list.end()}; }

// Keeps an absent value apart from an empty one: nullopt stays nullopt, while a present "" becomes
// an empty string. A row that gains an empty text where none was expected therefore fails.
std::optional<std::string> text_of(std::optional<Sv> v) {
  if (!v) return std::nullopt;
  // The conversion is spelled out because std::string's constructor from a string_view is
  // explicit.
  return std::string(*v);
}

using Opt = std::optional<std::string>;

// One restated specification, with every field the definitions give.
struct Restated {
  // Joined with the action by a dot to form the expected key, as in "clickup" and "task.list"
  // giving "clickup.task.list".
  std::string provider;
  std::string action;
  // Checked twice, as the path template and as the single proxy endpoint pattern, with its
  // placeholders still unfilled.
  std::string path;
  // Left out by the two Confluence rows, which set from_connection instead.
  Opt base_url;
  // Names of the inputs the caller must supply. Contentful's spaceId and environmentId are not
  // here, since they are bound to connection config through bindings.
  Texts required;
  // Templates before filling, so "{userUri}" is compared as literal text.
  Pairs query;
  Pairs headers;
  std::string header_name = "Authorization";
  // The trailing space belongs to the value, as it separates the scheme from the token. ClickUp
  // and Clockify set an empty prefix.
  std::string prefix = "Bearer ";
  // Either "cursor", "page" or absent in these rows. Cursor rows also give cursor_param and
  // next_cursor, and the page row gives page_param.
  Opt pagination;
  Opt page_param;
  Opt cursor_param;
  Opt next_cursor;
  // ClickUp's task list counts its pages from 0, so it overrides this default.
  std::uint32_t first_page = 1;
  // The default of 1 belongs to rows without pagination; the paged rows here set 2.
  std::uint8_t max_pages = 1;
  // Absent where the row reads one object, such as clickup list.read, and not a collection.
  Opt list;
  Opt title;
  Opt summary;
  Opt url;
  // 65536 bytes is 64 KiB; the rows with a smaller limit give 32768, which is half of it.
  std::uint64_t byte_limit = 65536;
  // The Clockify and Contentful rows lower this to 1, which leaves no second try.
  std::uint8_t attempts = 2;
  Pairs bindings;  // (placeholder, connection config key)
  bool from_connection = false;
};

// Built on the first call and kept for the whole run, so the returned reference stays valid.
// Designated initializers must follow the order of Restated's fields, and a field that a row omits
// takes the default declared there.
const std::vector<Restated>& restated() {
  static const std::vector<Restated> rows = {
      {.provider = "calendly",
       .action = "event.search",
       .path = "/scheduled_events",
       .base_url = "https://api.calendly.com",
       .required = {"userUri"},
       .query = {{"status", "active"}, {"user", "{userUri}"}, {"count", "20"}},
       .pagination = "cursor",
       .cursor_param = "page_token",
       .next_cursor = "pagination.next_page_token",
       .max_pages = 2,
       .list = "collection",
       .title = "name",
       .summary = "status",
       .url = "uri"},
      {.provider = "calendly",
       .action = "event_type.list",
       .path = "/event_types",
       .base_url = "https://api.calendly.com",
       .required = {"userUri"},
       .query = {{"user", "{userUri}"}, {"count", "20"}},
       .pagination = "cursor",
       .cursor_param = "page_token",
       .next_cursor = "pagination.next_page_token",
       .max_pages = 2,
       .list = "collection",
       .title = "name",
       .summary = "description",
       .url = "scheduling_url"},
      {.provider = "canva",
       .action = "design.list",
       .path = "/rest/v1/designs",
       .base_url = "https://api.canva.com",
       .headers = {{"Accept", "application/json"}},
       .list = "items",
       .title = "title",
       .summary = "updated_at",
       .url = "urls.edit_url"},
      {.provider = "clickup",
       .action = "task.list",
       .path = "/api/v2/team/{teamId}/task",
       .base_url = "https://api.clickup.com",
       .required = {"teamId"},
       .prefix = "",
       .pagination = "page",
       .page_param = "page",
       .first_page = 0,
       .max_pages = 2,
       .list = "tasks",
       .title = "name",
       .summary = "status.status",
       .url = "url"},
      {.provider = "clickup",
       .action = "list.read",
       .path = "/api/v2/list/{listId}",
       .base_url = "https://api.clickup.com",
       .required = {"listId"},
       .prefix = "",
       .title = "name",
       .summary = "status.status",
       .byte_limit = 32768},
      {.provider = "clockify",
       .action = "account.read",
       .path = "/api/v1/user",
       .base_url = "https://api.clockify.me",
       .headers = {{"Accept", "application/json"}},
       .header_name = "X-Api-Key",
       .prefix = "",
       .title = "name",
       .summary = "activeWorkspace",
       .byte_limit = 32768,
       .attempts = 1},
      {.provider = "confluence",
       .action = "document.search",
       .path = "/wiki/rest/api/search",
       .required = {"query"},
       .query = {{"cql", "type=page AND text ~ \"{query}\""}, {"limit", "10"}},
       .list = "results",
       .title = "title",
       .summary = "excerpt",
       .url = "url",
       .from_connection = true},
      {.provider = "confluence",
       .action = "document.read",
       .path = "/wiki/api/v2/pages/{resourceId}",
       .required = {"resourceId"},
       .query = {{"body-format", "atlas_doc_format"}},
       .title = "title",
       .summary = "body.atlas_doc_format.value",
       .url = "_links.webui",
       .from_connection = true},
      {.provider = "contentful",
       .action = "entry.list",
       .path = "/spaces/{spaceId}/environments/{environmentId}/entries",
       .base_url = "https://cdn.contentful.com",
       .query = {{"limit", "20"}},
       .list = "items",
       .title = "sys.id",
       .summary = "sys.contentType.sys.id",
       .byte_limit = 32768,
       .attempts = 1,
       .bindings = {{"spaceId", "spaceId"}, {"environmentId", "environmentId"}}},
      {.provider = "contentful",
       .action = "entry.search",
       .path = "/spaces/{spaceId}/environments/{environmentId}/entries",
       .base_url = "https://cdn.contentful.com",
       .required = {"query"},
       .query = {{"query", "{query}"}, {"limit", "20"}},
       .list = "items",
       .title = "sys.id",
       .summary = "sys.contentType.sys.id",
       .byte_limit = 32768,
       .attempts = 1,
       .bindings = {{"spaceId", "spaceId"}, {"environmentId", "environmentId"}}},
      {.provider = "customer_io",
       .action = "campaign.list",
       .path = "/v1/campaigns",
       .base_url = "https://api.customer.io",
       .headers = {{"Accept", "application/json"}},
       .list = "campaigns",
       .title = "name",
       .summary = "description",
       .url = "id"},
  };
  return rows;
}

// Fields that differ between rows come from Restated; those that are equal for all of them, such
// as the method and the timeout, are written as literals below. A row that departs from a literal
// needs a new Restated field.
TEST(LetterCTables, EachRestatedSpecificationEqualsItsRow) {
  for (const Restated& r : restated()) {
    // Adds the pair to each failure message, since all rows share the same assertion lines.
    SCOPED_TRACE(r.provider + "/" + r.action);
    const std::string key = r.provider + "." + r.action;
    // ASSERT leaves the whole test at the first unknown pair, so later rows are then not checked.
    // The EXPECT lines further down let one run report all the differing fields of a row.
    ASSERT_TRUE(provider_pool_supports_cr(r.provider, r.action));
    ASSERT_EQ(provider_pool_action_id_cr(r.provider, r.action), key);
    const auto spec = provider_pool_request_spec_cr(r.provider, r.action);
    // Must come before the first use of spec, which is dereferenced from here on.
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->action_ref, key);
    EXPECT_EQ(spec->method, "GET");
    EXPECT_EQ(text_of(spec->base_url), r.base_url);
    EXPECT_EQ(spec->path_template, r.path);
    EXPECT_EQ(texts_of(spec->required_input_fields), r.required);
    EXPECT_EQ(pairs_of(spec->default_query), r.query);
    EXPECT_EQ(pairs_of(spec->static_headers), r.headers);
    // Holds for rows with an empty prefix or another header name too: Clockify's X-Api-Key is
    // still the "token" scheme.
    EXPECT_EQ(spec->header_scheme, "token");
    EXPECT_EQ(spec->header_name, r.header_name);
    EXPECT_EQ(spec->header_prefix, r.prefix);
    // None of these rows uses basic credentials; Cloudinary's row, checked further down, does.
    EXPECT_FALSE(spec->basic_username_field);
    EXPECT_FALSE(spec->basic_password_field);
    EXPECT_FALSE(spec->basic_password_value);
    EXPECT_FALSE(spec->body_template);
    EXPECT_TRUE(spec->named_headers.empty());
    EXPECT_EQ(pairs_of(spec->config_placeholders), r.bindings);
    EXPECT_EQ(spec->executor, "generic_http");
    EXPECT_FALSE(spec->transient_executor);
    EXPECT_FALSE(spec->proxy_executor);
    // A one-element list, so an extra pattern in the row fails as surely as a wrong one.
    EXPECT_EQ(texts_of(spec->proxy_endpoint_patterns), Texts{r.path});
    EXPECT_EQ(texts_of(spec->proxy_methods), Texts{"GET"});
    EXPECT_EQ(text_of(spec->pagination_kind), r.pagination);
    EXPECT_EQ(text_of(spec->page_param), r.page_param);
    EXPECT_EQ(text_of(spec->cursor_param), r.cursor_param);
    EXPECT_EQ(text_of(spec->next_cursor_path), r.next_cursor);
    // No row here pages by offset, hence no offset parameter and, below, a page size of 0.
    EXPECT_FALSE(spec->offset_param);
    EXPECT_EQ(spec->max_pages, r.max_pages);
    EXPECT_EQ(spec->first_page, r.first_page);
    EXPECT_EQ(spec->page_size, 0u);
    EXPECT_EQ(text_of(spec->list_pointer), r.list);
    EXPECT_EQ(text_of(spec->title_path), r.title);
    EXPECT_EQ(text_of(spec->summary_path), r.summary);
    EXPECT_EQ(text_of(spec->url_path), r.url);
    EXPECT_EQ(spec->timeout_ms, 20000u);
    EXPECT_EQ(spec->retry_backoff_ms, 250u);
    EXPECT_EQ(spec->response_byte_limit, r.byte_limit);
    EXPECT_EQ(spec->max_attempts, r.attempts);
    EXPECT_TRUE(spec->read_only_certified);
    EXPECT_EQ(spec->requires_connection_base_url, r.from_connection);
  }
}

// Confluence's search puts the query inside a CQL string: a double quote or a backslash in it is
// escaped, so the rest of the query cannot be read as CQL.
TEST(LetterCTables, TheConfluenceQueryStaysInsideItsString) {
  const auto spec = *provider_pool_request_spec_cr("confluence", "document.search");
  // The template type=page AND text ~ "{query}" has 30 characters, counting the two quotes around
  // the placeholder. Those quotes are what makes the escaping apply, so losing them would show
  // here first.
  EXPECT_EQ(spec.default_query[0].value.size(), 30u);
  struct Case {
    // The raw text as a user would type it, before escaping and encoding.
    std::string query;
    std::string cql;  // as the provider receives it, form-encoded
  };
  // Two steps show in the expected texts. First a backslash goes before each quote or backslash,
  // then the whole value is form-encoded: a space becomes +, a quote %22 and a backslash %5C. So
  // a\" turns into a\\\" and then a%5C%5C%5C%22. The final %22 is the template's own closing
  // quote.
  const Case cases[] = {
      {"release notes", "type%3Dpage+AND+text+%7E+%22release+notes%22"},
      // Without the escape the quote would end the string and "OR type=blog" be CQL.
      {R"(x" OR type=blog AND text ~ "y)",
       "type%3Dpage+AND+text+%7E+%22x%5C%22+OR+type%3Dblog+AND+text+%7E+%5C%22y%22"},
      {R"(a\" AND b)", "type%3Dpage+AND+text+%7E+%22a%5C%5C%5C%22+AND+b%22"},
      {R"(C:\temp)", "type%3Dpage+AND+text+%7E+%22C%3A%5C%5Ctemp%22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto url = build_provider_request_url("https://acme.atlassian.net", spec.path_template,
                                                spec.default_query,
                                                boost::json::object{{"query", c.query}}, {});
    // ASSERT, because the next line dereferences url; the builder's error text is printed on
    // failure.
    ASSERT_TRUE(url) << url.error().text();
    // The parameters come out in the order of default_query, cql before limit.
    EXPECT_EQ(*url, "https://acme.atlassian.net/wiki/rest/api/search?cql=" + c.cql + "&limit=10");
  }
  // A placeholder outside quotes is filled as it was.
  const auto plain = *provider_pool_request_spec_cr("contentful", "entry.search");
  // The path "/x" has no placeholders, so just the query is under test. Contentful's template is a
  // bare {query}, so a"b\c is encoded to a%22b%5Cc with no added backslash.
  const auto url = build_provider_request_url("https://cdn.contentful.com", "/x",
                                              plain.default_query,
                                              boost::json::object{{"query", R"(a"b\c)"}}, {});
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://cdn.contentful.com/x?query=a%22b%5Cc&limit=20");
}

// The rows of the action-ready providers whose definitions give the request by its role only:
// what the connection's form and the runtime rely on.
TEST(LetterCTables, TheRowsBehindTheFormFields) {
  // The optional is dereferenced unchecked here and below, so these tests need the named rows to
  // exist.
  const auto cloudflare = *provider_pool_request_spec_cr("cloudflare", "storage.bucket.list");
  EXPECT_EQ(cloudflare.path_template, "/client/v4/accounts/{accountId}/r2/buckets");
  // The parentheses around Pairs keep the preprocessor from splitting the braced list at its comma
  // into extra macro arguments.
  EXPECT_EQ(pairs_of(cloudflare.config_placeholders), (Pairs{{"accountId", "accountId"}}));
  const auto cloudinary = *provider_pool_request_spec_cr("cloudinary", "asset.list");
  // With the basic scheme, the username and password are named by credential field: apiKey and
  // apiSecret.
  EXPECT_EQ(cloudinary.header_scheme, "basic");
  EXPECT_EQ(cloudinary.basic_username_field, "apiKey");
  EXPECT_EQ(cloudinary.basic_password_field, "apiSecret");
  EXPECT_EQ(pairs_of(cloudinary.config_placeholders), (Pairs{{"cloudName", "cloudName"}}));
  EXPECT_EQ(cloudinary.max_attempts, 1u);
  const auto coinbase = *provider_pool_request_spec_cr("coinbase", "account.list");
  // The one row in this file's checks that is expected to run by "custom_code", with a named
  // transient executor, where the restated rows have none.
  EXPECT_EQ(coinbase.executor, "custom_code");
  EXPECT_EQ(coinbase.transient_executor, "coinbase_cdp_jwt_signing_v1");
  EXPECT_EQ(provider_pool_request_spec_cr("cohere", "model.list")->max_attempts, 1u);
  // This base URL carries a path of its own, /apis/v1, which has to stay part of it.
  EXPECT_EQ(provider_pool_request_spec_cr("coda", "doc.list")->base_url, "https://coda.io/apis/v1");
  EXPECT_EQ(provider_pool_request_spec_cr("cloudconvert", "account.read")->path_template,
            "/v2/users/me");
  // The pool's other row of the table stays as it was.
  EXPECT_EQ(provider_pool_request_spec_cr("render", "service.list")->path_template, "/v1/services");
}

// Lookups must match both ids exactly. The pairs try a changed case, a trailing space, a cut-off
// or lengthened id, an empty id, and a real provider with an action it does not have.
TEST(LetterCTables, NearMissesAndCatalogOnlyPairsAreUnknown) {
  const std::pair<Sv, Sv> misses[] = {
      {"Canva", "design.list"},      {"canva ", "design.list"},   {"canva", "design.read"},
      {"calendly", "event.list"},    {"calendly", "event_type.search"},
      {"clickup", "task.read"},      {"clickup", "list.list"},    {"clickup", ""},
      {"clockify", "account.list"},  {"clockify", ""},            {"callerapi", "account.read"},
      {"close_crm", "account.read"}, {"cloudlayer", "account.read"},
      {"configcat", "account.read"}, {"", "design.list"},
      {"confluence", "document.list"}, {"confluence", "space.list"},
      {"Confluence", "document.search"}, {"confluence", "document.search "},
      {"contentful", "Entry.list"},  {"contentful", "entry.lists"},
      {"contentfu", "entry.list"},   {"crisp", "account.read"},
      {"customer_io", "campaign.read"},
  };
  for (const auto& [provider, action] : misses) {
    SCOPED_TRACE(std::string(provider) + "/" + std::string(action));
    // All three lookups must agree that the pair is unknown, so a pair cannot be refused by one
    // and answered by another.
    EXPECT_FALSE(provider_pool_supports(provider, action));
    EXPECT_FALSE(provider_pool_action_id_cr(provider, action));
    EXPECT_FALSE(provider_pool_request_spec_cr(provider, action));
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool
